// The template language of reply messages: tokens in braces that are filled in
// when a reply is pasted ({date}, {day+1}, {time}, {clip}, {cursor}, a fill-in
// {Name} and a choice {Size: S | M | L}), their previews in lists and the
// editor, and the search helpers that test replies and mark hits.
// Everything here is a pure function of its inputs and the clock.
import { foldTextMapped, foldSearchText } from '../base/helpers.js';
import { escapeHtml } from '../base/ui.js';

/** "{", 1 to 40 UTF-16 units that are not braces or a line feed, "}". */
export const tokenPattern = /\{[^{}\n]{1,40}\}/g;

const dayKey = /^(date|day)(?:([+-])([0-9]{1,3}))?$/;
const maxOffsetDays = 365;

function classifyToken(raw) {
  const inner = raw.slice(1, -1).trim();
  const key = inner.toLowerCase().replace(/\s/g, '');
  const day = dayKey.exec(key);
  if (day) {
    let offset = day[3] ? Number(day[3]) : 0;
    if (day[2] === '-') offset = -offset;
    offset = Math.max(-maxOffsetDays, Math.min(maxOffsetDays, offset));
    return { type: day[1], offset, raw };
  }
  if (key === 'time' || key === 'clip' || key === 'cursor') return { type: key, raw };
  if (inner.includes(':') && inner.includes('|')) {
    const colon = inner.indexOf(':');
    const label = inner.slice(0, colon).trim();
    const options = inner.slice(colon + 1).split('|').map((o) => o.trim()).filter((o) => o !== '');
    if (label !== '' && options.length >= 2) return { type: 'choice', label, options, raw };
    return { type: 'text', value: raw };
  }
  if (inner !== '') return { type: 'fill', label: inner, raw };
  return { type: 'text', value: raw };
}

// Parsing is pure, and lists re-render the same texts over and over (Quick Pick
// redraws on every keystroke), so recent results are kept.
const parseCache = new Map();
const parseCacheMax = 2000;

/** The tokens of a message text, in order. The returned list must not be changed. */
export function parseTemplate(text) {
  const s = String(text ?? '');
  const hit = parseCache.get(s);
  if (hit) return hit;
  const tokens = [];
  let last = 0;
  tokenPattern.lastIndex = 0;
  let m;
  while ((m = tokenPattern.exec(s)) !== null) {
    if (m.index > last) tokens.push({ type: 'text', value: s.slice(last, m.index) });
    tokens.push(classifyToken(m[0]));
    last = m.index + m[0].length;
  }
  if (last < s.length) tokens.push({ type: 'text', value: s.slice(last) });
  if (parseCache.size >= parseCacheMax) parseCache.clear();
  parseCache.set(s, tokens);
  return tokens;
}

/** The values to ask for before pasting; a label is asked once, as it first appears. */
export function templateAsks(messages) {
  const seen = new Set();
  const asks = [];
  for (const msg of messages || []) {
    for (const t of parseTemplate(msg)) {
      if (t.type !== 'fill' && t.type !== 'choice') continue;
      const key = t.label.toLowerCase();
      if (seen.has(key)) continue;
      seen.add(key);
      asks.push(t.type === 'choice' ? { label: t.label, options: t.options.slice() } : { label: t.label });
    }
  }
  return asks;
}

// Locale of the date and time texts: the runtime's own unless set (tests fix it).
let locale;
// Each formatter is made when first needed: making one is slow the first time,
// and most lists show dates only.
let formatters = {};
const formatOptions = {
  date: { day: 'numeric', month: 'short', year: 'numeric' },
  time: { hour: 'numeric', minute: '2-digit' },
  weekday: { weekday: 'long' },
};

export function setTemplateLocale(tag) {
  locale = tag;
  formatters = {};
  formatCache.clear();
}

function formatter(kind) {
  return formatters[kind] || (formatters[kind] = new Intl.DateTimeFormat(locale, formatOptions[kind]));
}

// Lists format the same few dates for every row they draw; formatted texts are
// kept per calendar day (and per minute for the time).
const formatCache = new Map();

function cached(kind, moment, key) {
  const k = kind + key;
  let text = formatCache.get(k);
  if (text === undefined) {
    if (formatCache.size > 500) formatCache.clear();
    text = formatter(kind).format(moment);
    formatCache.set(k, text);
  }
  return text;
}

function dayKeyOf(d) {
  return d.getFullYear() * 10000 + d.getMonth() * 100 + d.getDate();
}

export function formatDate(moment) {
  const d = new Date(moment);
  return cached('date', d, dayKeyOf(d));
}

export function formatTime(moment) {
  const d = new Date(moment);
  return cached('time', d, dayKeyOf(d) * 10000 + d.getHours() * 100 + d.getMinutes());
}

export function formatWeekday(moment) {
  const d = new Date(moment);
  return cached('weekday', d, dayKeyOf(d));
}

/**
 * The moment `offset` calendar days from `now`, at the same wall-clock time.
 * Counting in local calendar days (not 24-hour steps) keeps the date right
 * across a daylight-saving change.
 */
export function shiftDays(now, offset) {
  const d = new Date(now);
  if (offset) d.setDate(d.getDate() + offset);
  return d;
}

/** A message with its tokens filled in, and where the first {cursor} stood. */
export function renderTemplate(text, answers = {}, options = {}) {
  const now = options.now !== undefined ? new Date(options.now) : new Date();
  const clip = options.clip;
  const ans = answers || {};
  let out = '';
  let cursorAt = -1;
  for (const t of parseTemplate(text)) {
    switch (t.type) {
      case 'text': out += t.value; break;
      case 'date': out += formatDate(shiftDays(now, t.offset)); break;
      case 'day': out += formatWeekday(shiftDays(now, t.offset)); break;
      case 'time': out += formatTime(now); break;
      case 'clip': out += clip != null ? String(clip) : ''; break;
      case 'cursor': if (cursorAt < 0) cursorAt = out.length; break;
      default: {
        const key = t.label.toLowerCase();
        out += Object.prototype.hasOwnProperty.call(ans, key) && ans[key] != null ? String(ans[key]) : t.label;
      }
    }
  }
  return { text: out, cursorBack: cursorAt < 0 ? 0 : out.length - cursorAt };
}

/** Markup of a message for lists and the editor, with hits of the folded query marked. */
export function previewTemplateHtml(text, query = '') {
  const now = new Date();
  let html = '';
  for (const t of parseTemplate(text)) {
    switch (t.type) {
      case 'text': html += highlightMatches(t.value, query); break;
      case 'date': html += `<span class="var auto">${escapeHtml(formatDate(shiftDays(now, t.offset)))}</span>`; break;
      case 'day': html += `<span class="var auto">${escapeHtml(formatWeekday(shiftDays(now, t.offset)))}</span>`; break;
      case 'time': html += `<span class="var auto">${escapeHtml(formatTime(now))}</span>`; break;
      case 'clip': html += '<span class="var auto">Latest Clip</span>'; break;
      case 'cursor': html += '<span class="caret" title="Cursor"></span>'; break;
      default: html += `<span class="var">${escapeHtml(t.label)}</span>`;
    }
  }
  return html;
}

/** A message as plain text, as it would read pasted now with nothing answered. */
export function previewTemplateText(text) {
  let out = '';
  for (const t of parseTemplate(text)) {
    switch (t.type) {
      case 'text': out += t.value; break;
      case 'date': out += formatDate(shiftDays(new Date(), t.offset)); break;
      case 'day': out += formatWeekday(shiftDays(new Date(), t.offset)); break;
      case 'time': out += formatTime(new Date()); break;
      case 'clip': out += 'Latest Clip'; break;
      case 'cursor': break;
      default: out += t.label;
    }
  }
  return out;
}

function isHighSurrogate(code) {
  return code >= 0xd800 && code <= 0xdbff;
}

/** Cut to at most n UTF-16 units without leaving half of a surrogate pair. */
export function cutUnits(s, n) {
  if (s.length <= n) return s;
  return n > 0 && isHighSurrogate(s.charCodeAt(n - 1)) ? s.slice(0, n - 1) : s.slice(0, n);
}

/** A one-line excerpt of at most `max` units plus "…", never ending in half a token. */
export function previewSnippet(text, max = 72) {
  const s = String(text ?? '').replace(/\s+/g, ' ').trim();
  if (s.length <= max) return s;
  let cut = cutUnits(s, max);
  const open = cut.lastIndexOf('{');
  if (open > cut.lastIndexOf('}')) cut = cut.slice(0, open);
  const space = cut.lastIndexOf(' ');
  if (space > max / 2) cut = cut.slice(0, space);
  return cut.trimEnd() + '\u2026';
}

/** The text escaped for markup with every hit of the folded query in <mark>. */
export function highlightMatches(text, query) {
  const s = String(text ?? '');
  if (!query) return escapeHtml(s);
  const { norm, map } = foldTextMapped(s);
  let out = '';
  let last = 0;
  let from = 0;
  for (;;) {
    const at = norm.indexOf(query, from);
    if (at < 0) break;
    const start = map[at];
    const after = at + query.length;
    // The mark ends after the unit of the hit's last folded unit, plus any
    // combining marks that followed it (they fold to nothing).
    let end = map[after - 1] + 1;
    const next = after < map.length ? map[after] : s.length;
    if (next > end) end = next;
    if (start >= last) {
      out += escapeHtml(s.slice(last, start)) + '<mark>' + escapeHtml(s.slice(start, end)) + '</mark>';
      last = end;
    }
    from = after;
  }
  return out + escapeHtml(s.slice(last));
}

function foldedHas(text, query) {
  return foldSearchText(String(text ?? '')).includes(query);
}

/** Whether a reply's title, messages or shortcut hold the folded query. */
export function replyMatches(reply, query) {
  if (!query) return true;
  if (foldedHas(reply.title, query) || foldedHas(reply.text, query)) return true;
  for (const m of reply.more || []) if (foldedHas(m, query)) return true;
  return foldedHas(reply.shortcut || '', query);
}
