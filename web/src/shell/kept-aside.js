// The notice shown once at start when the library or the clip history saved on
// this computer could not be read: the storage layer has kept the text aside
// (it is never deleted), and the notice offers it back as a file.
import { unreadableFilesFound, saveFile } from '../base/storage.js';
import { openSheet, capButton, flashLabel } from '../base/ui.js';

const noticed = {
  'library.json': { word: 'library', title: 'Library', slug: 'library', act: 'save-library' },
  'history.json': { word: 'clip history', title: 'Clip History', slug: 'history', act: 'save-history' },
};

function localDate(d) {
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
}

/** Name of the file that the kept text of a data file is saved under. */
export function keptAsideFileName(name, now = new Date()) {
  const slug = noticed[name] ? noticed[name].slug : name.replace(/\.json$/, '');
  return `lorvi-${slug}-unreadable-${localDate(now)}.txt`;
}

/** Texts of the notice for the given unreadable files ([{ name, key, text }]). */
export function keptAsideNotice(files) {
  const list = files.filter((f) => noticed[f.name]);
  if (!list.length) return null;
  const both = list.length > 1;
  const words = list.map((f) => noticed[f.name].word);
  const title = `Your ${list.map((f) => noticed[f.name].title).join(' and ')} Couldn’t Be&nbsp;Read`;
  let text = `Lorvi couldn’t read the ${words.join(' and the ')} saved on this computer, so it started without ${both ? 'them' : 'it'}.`;
  if (list.every((f) => f.key)) {
    text += ` ${both ? 'Their' : 'Its'} text is kept aside as it was, and nothing was deleted. You can save it as a file to keep a copy or to send it to&nbsp;support.`;
  } else {
    text += ' Lorvi couldn’t keep a copy aside, so it won’t save over what is there until Lorvi starts again. Save the text as a file to keep it&nbsp;safe.';
  }
  const actions = list.map((f) => ({
    act: noticed[f.name].act,
    label: both ? `Save the ${noticed[f.name].title}` : 'Save as a File',
    name: f.name,
    text: f.text,
  }));
  return { title, text, actions };
}

/** Shows the notice when this start found the library or history unreadable; gives the sheet or null. */
export function showKeptAsideNotice() {
  const notice = keptAsideNotice(unreadableFilesFound());
  if (!notice) return null;
  const buttons = notice.actions.map((a) => capButton(a.label, `data-act="${a.act}"`, 'mod')).join('')
    + capButton('OK', 'data-act="close" autofocus', 'accent');
  const html = `<h2>${notice.title}</h2><p>${notice.text}</p><div class="tray-actions">${buttons}</div>`;
  const sheet = openSheet(html, (act, el) => {
    const a = notice.actions.find((x) => x.act === act);
    if (!a) return false;
    saveFile(keptAsideFileName(a.name), 'text/plain', { text: a.text });
    flashLabel(el, 'Saved');
    return false;
  }, { label: notice.title.replace('&nbsp;', ' ') });
  sheet.dlg.querySelector('[autofocus]')?.focus();
  return sheet;
}
