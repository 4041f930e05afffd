// Folder sheets: the picker that moves replies, the Folders sheet that lists,
// adds and reorders folders, Edit Folder (name and colour), and deleting a
// folder with its replies moved elsewhere or deleted with Undo.
import { countLabel, folderDotHtml, folderDotColor, folderSwatches, nowMs, swatchIds } from '../base/helpers.js';
import {
  escapeHtml, icon, capButton, iconTextButton, openSheet, confirmSheet, promptSheet, showToast, isolate, isolateHtml,
} from '../base/ui.js';
import { addFolder } from './model.js';
import { deleteReplies, enableDragReorder, applyVisibleOrder, save, saveAdded } from './ops.js';
import { safeSwatch } from './editor.js';

export const folderNameMax = 40;

export function folderItemCount(app, folder) {
  const id = folder && folder.id;
  let n = 0;
  for (const r of app.lib.replies) if (r && r.folderId === id) n++;
  return n;
}

const items = (n) => countLabel(n, 'item');


// Calls fn once when the dialog has left the page, however it was closed.
function whenClosed(dlg, fn) {
  let done = false;
  const once = () => {
    if (done) return;
    done = true;
    obs.disconnect();
    fn();
  };
  const obs = new MutationObserver(() => {
    if (!dlg.isConnected) once();
  });
  obs.observe(document.body, { childList: true });
  dlg.addEventListener('close', once);
}

function folderRowKey(f, n, attributes, chevron = false) {
  return `<button type="button" class="cap row-key"${attributes ? ' ' + attributes : ''}><span class="top">${folderDotHtml(safeSwatch(f.color))}<span class="row-text"><span class="row-label">${escapeHtml(f.name)}</span><span class="row-note">${items(n)}</span></span>${chevron ? icon('next') : ''}</span></button>`;
}

/** Resolves with the chosen folder's id, or nothing when the sheet closes without a choice. */
export function pickFolder(app, title, excludedId) {
  return new Promise((resolve) => {
    let chosen;
    const rows = app.lib.folders
      .filter((f) => f && f.id !== excludedId)
      .map((f) => folderRowKey(f, folderItemCount(app, f), `data-act="pick" data-folder="${escapeHtml(f.id)}"`))
      .join('');
    const html = `<h2>${escapeHtml(title)}</h2><div class="stack">${rows}</div><div class="tray-actions">${capButton('Cancel', 'data-act="close"', 'mod')}</div>`;
    const { dlg } = openSheet(html, (act, el) => {
      if (act !== 'pick') return false;
      chosen = el.dataset.folder;
      return true;
    }, { label: title });
    whenClosed(dlg, () => resolve(chosen));
  });
}

/** The Folders sheet. onChange runs after each saved change. */
export function openFolders(app, onChange) {
  const html = '<h2>Folders</h2><p>Drag a folder by its handle to reorder. The keyboard shows them in the same&nbsp;order.</p>'
    + '<ul class="drag-list fl-list" data-folders></ul><p class="note" data-none hidden>No folders yet. Add one to sort your replies by&nbsp;topic.</p>'
    + `<div class="tray-actions">${iconTextButton('plus', 'New Folder', 'data-act="new"', 'accent')}${capButton('Done', 'data-act="close"', 'mod')}</div>`;
  const changed = () => {
    if (onChange) onChange();
  };
  const sheet = openSheet(html, async (act, el) => {
    if (act === 'new') {
      const name = await promptSheet('New Folder', { placeholder: 'Folder Name', action: 'Add', max: folderNameMax });
      if (!name) return false;
      await saveAdded(app, { folders: [addFolder(app, name)] });
      draw();
      changed();
      return false;
    }
    if (act === 'edit') {
      const f = app.lib.folders.find((x) => x && x.id === el.dataset.folder);
      if (f) {
        openFolderEditor(app, f, () => {
          draw();
          changed();
        });
      }
      return false;
    }
    return false;
  }, { label: 'Folders' });
  const list = sheet.dlg.querySelector('[data-folders]');

  function draw() {
    list.innerHTML = app.lib.folders
      .filter((f) => f)
      .map((f) => `<li class="fl-row" data-id="${escapeHtml(f.id)}"><span class="grip" role="img" aria-label="Drag to Reorder ${escapeHtml(f.name)}">${icon('grip')}</span>${folderRowKey(f, folderItemCount(app, f), `data-act="edit" data-folder="${escapeHtml(f.id)}"`, true)}</li>`)
      .join('');
    sheet.dlg.querySelector('[data-none]').hidden = app.lib.folders.length > 0;
  }
  draw();

  // The dropped list decides the order of the folders it showed; a folder
  // that arrived meanwhile (by sync) keeps its place instead of being dropped.
  enableDragReorder(list, sheet.dlg.querySelector('.tray-body'), async (ids) => {
    app.lib.folders = applyVisibleOrder(app.lib.folders, ids);
    await save(app);
    changed();
  });
  return sheet;
}

/** Edit Folder: name and colour, and "Delete Folder". onDone runs after a save or a deletion. */
export function openFolderEditor(app, folder, onDone) {
  const id = folder.id;
  let color = safeSwatch(folder.color);
  const count = folderItemCount(app, folder);

  const swatches = () => swatchIds
    .map((s) => {
      const on = s === color;
      return `<button type="button" class="swatch${on ? ' on' : ''}" data-act="swatch" data-swatch="${s}" aria-pressed="${on}"><span class="fdot" aria-hidden="true" style="--dot:${folderDotColor(s)}"></span><span>${folderSwatches[s].name}</span></button>`;
    })
    .join('');
  const html = '<h2 tabindex="-1" data-heading>Edit Folder</h2>'
    + `<label class="field">Name<input type="text" data-name maxlength="${folderNameMax}" autocomplete="off" value="${escapeHtml(folder.name ?? '')}"></label>`
    + `<h3 class="group-title">Colour</h3><div class="swatches" data-swatches>${swatches()}</div>`
    + '<p class="hint">The colour edges this folder’s keys in the Library and the&nbsp;keyboard.</p>'
    + `<div class="tray-actions">${capButton('Save', 'data-act="save"', 'accent')}${capButton('Cancel', 'data-act="close"', 'mod')}</div>`
    + `<div class="tray-actions minor">${iconTextButton('trash', 'Delete Folder', 'data-act="delete"', 'mod')}</div>`;

  const sheet = openSheet(html, async (act, el, dlg) => {
    if (act === 'swatch') {
      const s = el.dataset.swatch;
      if (swatchIds.includes(s)) color = s;
      dlg.querySelector('[data-swatches]').innerHTML = swatches();
      return false;
    }
    if (act === 'save') {
      const name = dlg.querySelector('[data-name]').value.trim();
      if (!name) {
        showToast('Give the folder a name');
        return false;
      }
      // Looked up again: sync may have replaced the record, or removed it, in
      // which case the folder comes back rather than the edit being lost.
      const index = app.lib.folders.findIndex((f) => f && f.id === id);
      // The time of the edit lets sync keep it over an older copy of the folder.
      const updatedAt = nowMs();
      if (index >= 0) app.lib.folders[index] = { ...app.lib.folders[index], name, color, updatedAt };
      else app.lib.folders.push({ ...folder, name, color, updatedAt });
      if (!(await save(app))) return false;
      if (onDone) onDone();
      return true;
    }
    if (act === 'delete') {
      const current = app.lib.folders.find((f) => f && f.id === id) || folder;
      return deleteFolder(app, current, count, onDone);
    }
    return false;
  }, { label: 'Edit Folder' });
  sheet.dlg.querySelector('[data-heading]').focus();
  return sheet;
}

/** Deletes a folder; one with replies asks first. Resolves true when the folder is gone. */
export async function deleteFolder(app, folder, count, onDone) {
  const lib = app.lib;
  const id = folder.id;
  // The name isolated, so that right-to-left text in it cannot reorder the
  // words around it.
  const name = isolate(folder.name ?? '');
  const removeFolder = () => {
    const index = lib.folders.findIndex((f) => f && f.id === id);
    const rec = index >= 0 ? lib.folders[index] : folder;
    if (index >= 0) lib.folders.splice(index, 1);
    return { index, rec };
  };

  if (!count) {
    removeFolder();
    await save(app);
    if (onDone) onDone();
    showToast(`Deleted ${name}`);
    return true;
  }

  const others = lib.folders.some((f) => f && f.id !== id);
  const actions = [];
  if (others) actions.push({ label: 'Move Them, Then Delete', act: 'move', cls: 'mod' });
  actions.push({ label: 'Delete Them Too', act: 'delete', cls: 'mod' });
  actions.push({ label: 'Cancel', act: 'close', cls: 'mod' });
  const act = await confirmSheet(`Delete ${isolateHtml(folder.name ?? '')}?`, `It holds ${items(count)}.`, actions);

  if (act === 'move') {
    const to = await pickFolder(app, 'Move Them To', id);
    if (!to) return false;
    let moved = 0;
    for (const r of lib.replies) {
      if (r && r.folderId === id) {
        r.folderId = to;
        moved++;
      }
    }
    removeFolder();
    await save(app);
    if (onDone) onDone();
    showToast(`Moved ${items(moved)} and deleted ${name}`);
    return true;
  }

  if (act === 'delete') {
    const ids = lib.replies.filter((r) => r && r.folderId === id).map((r) => r.id);
    const { index, rec } = removeFolder();
    if (!ids.length) {
      // Its replies went meanwhile: only the folder is left to remove.
      await save(app);
      if (onDone) onDone();
      showToast(`Deleted ${name}`);
      return true;
    }
    await deleteReplies(app, ids, onDone, {
      label: `Deleted ${name} and ${items(ids.length)}`,
      undo: () => {
        if (app.lib.folders.some((f) => f && f.id === id)) return;
        const at = index >= 0 && index <= app.lib.folders.length ? index : app.lib.folders.length;
        app.lib.folders.splice(at, 0, rec);
      },
    });
    return true;
  }
  return false;
}
