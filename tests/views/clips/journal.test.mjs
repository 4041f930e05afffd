// The capture journal in a real browser's IndexedDB: a clip captured just
// before the program ended comes back at the next start unless the saved
// history already has it or was written later (a delete or a clear wins).
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, closeAll } from '../harness.mjs';

after(closeAll);

test('clips the saved history lacks come back from the journal, once; later saves win', async () => {
  const v = await openPage({ label: null, blank: true });
  await v.importModule('web/src/clips/history.js');
  await v.importModule('web/src/clips/journal.js');
  const out = await v.page.evaluate(async () => {
    const h = window.__mods['web/src/clips/history.js'];
    const j = window.__mods['web/src/clips/journal.js'];
    const histories = [];
    const app = (history) => ({ history, tab: 'library', refresh() {}, async saveHistory() { histories.push(JSON.stringify(this.history)); } });
    const texts = (history) => history.clips.map((c) => c.text);
    let t = 1_000_000;
    const now = () => t;

    // A running program captures two clips: each is journalled, then saved.
    const running = app({ version: 1, clips: [{ id: 'old', text: 'older clip', at: 1, kind: 'text', source: 'desktop' }], keepDays: 3650, updatedAt: 2 });
    await h.handleClipEvent(running, { kind: 'text', text: 'first copy' }, now, async () => {});
    t += 100;
    await h.handleClipEvent(running, { kind: 'text', text: 'second copy' }, now, async () => {});

    // It ends before local storage wrote either: the next start has the older history.
    const restarted = app({ version: 1, clips: [{ id: 'old', text: 'older clip', at: 1, kind: 'text', source: 'desktop' }], keepDays: 3650, updatedAt: 2 });
    const replayed = await h.replayJournal(restarted, undefined, now);
    const afterReplay = texts(restarted.history);
    const saves = histories.length;
    // A second start finds nothing more to take back.
    const again = await h.replayJournal(app({ version: 1, clips: [], keepDays: 3650, updatedAt: 2 }), undefined, now);

    // A clip journalled, then a history written later without it (the user
    // deleted it, or cleared the history): the journal does not bring it back.
    t += 100;
    await h.handleClipEvent(running, { kind: 'text', text: 'deleted later' }, now, async () => {});
    const later = app({ version: 1, clips: [], keepDays: 3650, updatedAt: t + 50 });
    const notBack = await h.replayJournal(later, undefined, now);

    // A corrupt entry is skipped and removed, not thrown.
    await new Promise((resolve, reject) => {
      const req = indexedDB.open(j.journalDbName, 1);
      req.onsuccess = () => {
        const tx = req.result.transaction('clips', 'readwrite');
        tx.objectStore('clips').put({ id: 'bad', t: t + 1000, clip: '{not json' });
        tx.oncomplete = () => { req.result.close(); resolve(); };
        tx.onerror = () => reject(tx.error);
      };
      req.onerror = () => reject(req.error);
    });
    const corrupt = await h.replayJournal(app({ version: 1, clips: [], keepDays: 3650, updatedAt: 2 }), undefined, now);
    const leftAfterCorrupt = await h.replayJournal(app({ version: 1, clips: [], keepDays: 3650, updatedAt: 2 }), undefined, now);
    return { replayed, afterReplay, saves, again, notBack, corrupt, leftAfterCorrupt };
  });
  assert.equal(out.replayed, 2);
  assert.deepEqual(out.afterReplay, ['second copy', 'first copy', 'older clip']);
  assert.equal(out.saves, 3, 'the replayed history is saved');
  assert.equal(out.again, 0);
  assert.equal(out.notBack, 0);
  assert.equal(out.corrupt, 0);
  assert.equal(out.leftAfterCorrupt, 0);
});

test('entries go once the save that holds them is old enough, not before', async () => {
  const v = await openPage({ label: null, blank: true });
  await v.importModule('web/src/clips/journal.js');
  const out = await v.page.evaluate(async () => {
    const j = window.__mods['web/src/clips/journal.js'];
    const left = async () => (await j.journalClipsToReplay({ clips: [], updatedAt: 0 })).map((c) => c.text);
    const start = Date.now();
    await j.journalClip({ id: 'a', text: 'a', at: start }, start);
    j.trimJournalLater(start, 1000);
    await new Promise((r) => setTimeout(r, 500));
    await j.journalClip({ id: 'b', text: 'b', at: start + 500 }, start + 500);
    j.trimJournalLater(start + 500, 1000);
    // At 1250 ms the first save is old enough, the second is not.
    await new Promise((r) => setTimeout(r, start + 1250 - Date.now()));
    const mid = await left();
    await j.journalClip({ id: 'b', text: 'b', at: start + 500 }, start + 500);
    await new Promise((r) => setTimeout(r, start + 1800 - Date.now()));
    const end = await left();
    return { mid, end };
  });
  assert.deepEqual(out.mid, ['b']);
  assert.deepEqual(out.end, []);
});
