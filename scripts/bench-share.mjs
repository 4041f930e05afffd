// Measures share links in node against the sync stand-in over loopback:
// making a link of 200 text replies (the service's largest) and of one
// picture, then opening it and fetching the picture.
// Usage: node scripts/bench-share.mjs [--picture-mib N] [--runs N]
import { startSyncServer } from '../tests/standins/sync-server.mjs';
import { createSyncAccount } from '../tests/standins/sync-account.mjs';
import { makePackLink, fetchPack, fetchPackFile, parsePackLink, linkOfRecord } from '../web/src/sync/share.js';

const args = process.argv.slice(2);
const arg = (name, d) => (args.includes(name) ? Number(args[args.indexOf(name) + 1]) : d);
const pictureMiB = arg('--picture-mib', 10);
const runs = arg('--runs', 5);

const map = new Map();
globalThis.localStorage = { getItem: (k) => map.get(k) ?? null, setItem: (k, v) => map.set(k, String(v)), removeItem: (k) => map.delete(k) };

const server = await startSyncServer({ port: 0 });
const api = await createSyncAccount(server.url);
const texts = Array.from({ length: 200 }, (_, i) => ({
  title: `Reply ${i}`, text: 'Thanks for your order! It ships tomorrow and arrives in two to three days. '.repeat(3), kind: 'text', more: ['A follow-up.'],
}));
const picture = new Uint8Array(pictureMiB * 1048576).map((_, i) => (i * 31) & 0xff);
const pictureReply = { title: 'Picture', text: '', kind: 'image', media: { file: 'p.png', thumb: 'p.thumb.jpg', mime: 'image/png', w: 4000, h: 3000, bytes: picture.length } };

async function time(fn) {
  const ms = [];
  for (let i = 0; i < runs; i++) {
    const t0 = performance.now();
    await fn();
    ms.push(performance.now() - t0);
  }
  ms.sort((a, b) => a - b);
  return ms[Math.floor(ms.length / 2)].toFixed(1);
}

let textRef;
const makeTexts = await time(async () => {
  textRef = parsePackLink(linkOfRecord(await makePackLink(texts, { title: 'Bench', days: 1 }, { api })));
});
const openTexts = await time(() => fetchPack(server.url, textRef));
let picRef;
const makePicture = await time(async () => {
  picRef = parsePackLink(linkOfRecord(await makePackLink([pictureReply], { title: 'Bench', days: 1 }, { api, readBytes: async () => picture })));
});
const { pack } = await fetchPack(server.url, picRef);
const fetchPicture = await time(() => fetchPackFile(server.url, picRef, pack.items[0].media.file));

console.log(`median of ${runs} runs, node ${process.version}, stand-in on loopback`);
console.log(`make a link of 200 text replies   ${makeTexts} ms`);
console.log(`open that link                    ${openTexts} ms`);
console.log(`make a link of a ${pictureMiB} MiB picture   ${makePicture} ms`);
console.log(`fetch and open that picture       ${fetchPicture} ms`);
await server.close();
