// Page boot: decides whether this is the Quick Pick window or the main
// application, loads the data files and draws the first screen.
import { isDesktop, isPickWindow } from '../base/bridge.js';
import { plugins } from './plugins.js';
import { pickView, isTabId } from './views.js';
import {
  appState, renderApp, currentOverlay, setOverlay, initialTab, runResume, markBootLoaded, loadPhoneFiles,
} from './app.js';
import { loadMediaRoot } from '../base/storage.js';
import { isSetupDone } from './setup.js';
import { showKeptAsideNotice } from './kept-aside.js';

function registerListeners() {
  document.addEventListener('keydown', (ev) => {
    if (ev.key === 'Tab' || ev.key.startsWith('Arrow')) document.documentElement.classList.add('kbd-nav');
  }, true);
  document.addEventListener('pointerdown', () => {
    document.documentElement.classList.remove('kbd-nav');
  }, true);

  document.addEventListener('click', (ev) => {
    const el = ev.target instanceof Element ? ev.target.closest('[data-tab]') : null;
    if (!el) return;
    const tab = el.getAttribute('data-tab');
    if (tab === appState.tab && !currentOverlay()) window.scrollTo({ top: 0, behavior: 'smooth' });
    else if (isTabId(tab)) appState.go(tab);
  });

  document.addEventListener('visibilitychange', () => {
    if (isPickWindow) return;
    const visible = document.visibilityState === 'visible';
    // Live sync stays on while the desktop window is hidden.
    plugins.syncVisibility(isDesktop ? true : visible);
    if (!visible) return;
    runResume();
  });
}

function openLink(link) {
  plugins.addFromLinkSheet(appState, link);
}

export async function boot() {
  registerListeners();
  appState.tab = initialTab();

  const q = new URLSearchParams(location.search);
  if (isTabId(q.get('tab'))) appState.tab = q.get('tab');
  if (q.get('setup') === 'done') localStorage.setItem('lorvi.setupDone', '1');

  if (isPickWindow) {
    pickView.mount(document.getElementById('app'), appState);
    return;
  }

  loadMediaRoot();
  const [lib, settings, history] = await Promise.all([
    plugins.loadLibrary(),
    plugins.loadKeyboardSettings(),
    plugins.loadHistory(),
    loadPhoneFiles(appState),
  ]);
  appState.lib = lib;
  appState.settings = settings;
  appState.history = history;

  await plugins.importOnResume(false, appState);
  markBootLoaded();
  await plugins.openSync(appState);
  if (isDesktop) await plugins.listenDesktopEvents(appState);

  if (!isSetupDone() || q.get('setup') === 'show') {
    setOverlay('setup');
  }
  renderApp(false);
  // A library or history that could not be read was kept aside: say so once.
  showKeptAsideNotice();

  const sheet = q.get('sheet');
  if (sheet === 'links') plugins.sharedLinksSheet(appState);
  if (sheet === 'add-link') openLink();

  if (location.pathname.replace(/\/+$/, '') === '/add') {
    const link = plugins.parsePackLink(location.hash);
    window.history.replaceState(null, '', '/');
    if (link) {
      localStorage.setItem('lorvi.setupDone', '1');
      if (currentOverlay() === 'setup') appState.close();
      openLink(link);
    }
  }

  window.lorviOpenUrl = (url) => {
    const link = plugins.parsePackLink(url);
    if (link) openLink(link);
  };
}
