// The log: debug messages and packets, newest last, filtered by mote and kind.
//
// The log is a virtual list: it keeps the entries that pass the filter in an array and makes
// elements only for the rows in sight (and a few around them), each row one line of a fixed
// height; scrolling moves the rows, it does not make more. New entries are taken once per
// animation frame, however many messages brought them. While the user reads older rows
// (scrolled up, or a row opened) the rows stand still: new entries only count up on the
// "newer" button, and the list goes back to following the end when the user comes back to it.

import { el, setText } from './util.js';

// Entries the list holds at most; the oldest go first (while the user reads older rows, up to
// twice as many, so that the rows in sight do not move).
const LIST_KEEP = 10000;
// The height of one row in pixels: the style sheet gives .log-row the same.
export const ROW_HEIGHT = 18;
// Rows made beyond the visible ones, above and below.
const OVERSCAN = 8;
// Within this many pixels of the bottom the log counts as scrolled to the end and follows new rows.
const BOTTOM_SLACK = 24;
// The widest range of motes a filter may name.
const MAX_RANGE = 1000;

// "3", "3, 5" or "2-7, 9": the motes to show; empty: all. A text that cannot be read gives
// { error } with what is wrong in it.
export function parseMoteFilter(text) {
  const t = text.trim();
  if (!t) return { all: true };
  const motes = new Set();
  for (const part of t.split(/[\s,]+/).filter(Boolean)) {
    const m = /^(\d+)(?:-(\d+))?$/.exec(part);
    if (!m) return { error: `"${part}" is not a mote number or a range such as 5-8` };
    const lo = Number(m[1]), hi = m[2] === undefined ? lo : Number(m[2]);
    if (hi < lo) return { error: `the range ${part} runs backwards (write ${hi}-${lo})` };
    if (hi - lo > MAX_RANGE) return { error: `the range ${part} names more than ${MAX_RANGE} motes` };
    for (let i = lo; i <= hi; i++) motes.add(i);
  }
  return { all: false, motes };
}

// One decoded field's value as text; route estimates read "id:estimate id:estimate ...".
function fieldValue(name, v) {
  if (name === 'estimates' && Array.isArray(v)) return v.map((p) => (Array.isArray(p) ? p.join(':') : String(p))).join(' ');
  return typeof v === 'object' && v !== null ? JSON.stringify(v) : String(v);
}

// Decoded packet fields as one line of name=value pairs.
export function fieldsText(fields) {
  return Object.entries(fields).map(([k, v]) => `${k}=${fieldValue(k, v)}`).join('  ');
}

function hasFields(e) {
  return Boolean(e.fields) && typeof e.fields === 'object';
}

export class LogView {
  // entries() returns all entries in memory, oldest first.
  constructor(entries) {
    this.entries = entries;
    this.scroller = document.getElementById('log-scroll');
    this.box = document.getElementById('log');
    this.newer = document.getElementById('log-newer');
    this.moteInput = document.getElementById('log-filter-mote');
    this.kindSelect = document.getElementById('log-filter-kind');
    this.note = document.getElementById('log-note');
    this.filterNote = document.getElementById('log-filter-note');
    this.detail = document.getElementById('log-detail');
    this.filter = { motes: { all: true }, kind: '' };
    this.shown = [];        // the entries that pass the filter, oldest first
    this.rows = [];         // the row elements in use, recycled as the list scrolls
    this.opened = null;     // the entry whose fields are shown
    this.following = true;
    this.waiting = 0;
    this.frame = 0;
    this.box.style.position = 'relative';
    this.scroller.addEventListener('scroll', () => {
      const s = this.scroller;
      const atEnd = s.scrollTop + s.clientHeight >= s.scrollHeight - BOTTOM_SLACK;
      if (atEnd && !this.following) {
        this.close();
        this.follow();
      } else if (!atEnd) this.following = false;
      this.schedule();
    });
    new ResizeObserver(() => this.schedule()).observe(this.scroller);
    this.newer.addEventListener('click', () => { this.close(); this.follow(); });
    this.moteInput.addEventListener('input', () => this.readFilter());
    this.kindSelect.addEventListener('change', () => this.readFilter());
    // Rows with fields open and close on a click; an opened row holds the list where it is.
    this.box.addEventListener('click', (e) => {
      const row = e.target.closest('.log-row.has-fields');
      if (!row) return;
      const entry = this.shown[Number(row.dataset.index)];
      if (!entry) return;
      if (this.opened === entry) this.close();
      else this.open(entry);
    });
  }

  readFilter() {
    const motes = parseMoteFilter(this.moteInput.value);
    const invalid = Boolean(motes.error);
    this.moteInput.classList.toggle('invalid', invalid);
    this.moteInput.setAttribute('aria-invalid', String(invalid));
    this.filterNote.hidden = !invalid;
    setText(this.filterNote, invalid ? `Mote filter not understood: ${motes.error}. Showing no rows.` : '');
    this.filter = { motes: invalid ? null : motes, kind: this.kindSelect.value };
    this.reset();
  }

  passes(e) {
    const { motes, kind } = this.filter;
    if (motes === null) return false;
    return (!kind || e.kind === kind) && (motes.all || motes.motes.has(e.mote));
  }

  // The list made again from the entries in memory, following the end.
  reset() {
    const all = this.entries();
    const shown = [];
    for (let i = all.length - 1; i >= 0 && shown.length < LIST_KEEP; i--) {
      if (this.passes(all[i])) shown.push(all[i]);
    }
    this.shown = shown.reverse();
    this.close();
    this.follow();
  }

  follow() {
    this.following = true;
    this.waiting = 0;
    this.newer.hidden = true;
    this.trim(LIST_KEEP);
    this.schedule();
  }

  // Takes the entries that came with one redraw.
  append(entries) {
    let fresh = 0;
    for (const e of entries) {
      if (this.passes(e)) {
        this.shown.push(e);
        fresh++;
      }
    }
    if (!fresh) return;
    if (this.following) {
      this.trim(LIST_KEEP);
    } else {
      this.trim(2 * LIST_KEEP);
      this.waiting += fresh;
      this.newer.hidden = false;
      setText(this.newer, `${this.waiting} newer ↓`);
    }
    this.schedule();
  }

  // Drops the oldest entries beyond `keep`; rows in sight stay where they are on the screen.
  trim(keep) {
    const extra = this.shown.length - keep;
    if (extra <= 0) return;
    this.shown.splice(0, extra);
    if (!this.following) this.scroller.scrollTop = Math.max(0, this.scroller.scrollTop - extra * ROW_HEIGHT);
  }

  schedule() {
    if (this.frame) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      this.draw();
    });
  }

  // Places the rows in sight.
  draw() {
    const n = this.shown.length;
    const height = `${n * ROW_HEIGHT}px`;
    if (this.box.style.height !== height) this.box.style.height = height;
    const s = this.scroller;
    if (this.following) s.scrollTop = s.scrollHeight;
    const first = Math.max(0, Math.floor(s.scrollTop / ROW_HEIGHT) - OVERSCAN);
    const last = Math.min(n, Math.ceil((s.scrollTop + s.clientHeight) / ROW_HEIGHT) + OVERSCAN);
    const count = Math.max(0, last - first);
    while (this.rows.length < count) {
      const row = this.makeRow();
      this.rows.push(row);
      this.box.append(row.element);
    }
    while (this.rows.length > count) this.rows.pop().element.remove();
    for (let i = 0; i < count; i++) this.fill(this.rows[i], first + i);
  }

  makeRow() {
    const element = el('div', { class: 'log-row' });
    const time = el('span', { class: 'log-time' });
    const mote = el('span', { class: 'log-mote' });
    const kind = el('span', { class: 'log-kind' });
    const text = el('span', { class: 'log-text' });
    element.append(time, mote, kind, text);
    return { element, time, mote, kind, text, entry: null, index: -1 };
  }

  fill(row, index) {
    const e = this.shown[index];
    if (row.index !== index) {
      row.index = index;
      row.element.style.transform = `translateY(${index * ROW_HEIGHT}px)`;
      row.element.dataset.index = String(index);
    }
    row.element.classList.toggle('open', e === this.opened);
    if (row.entry === e) return;
    row.entry = e;
    const mote = Number.isInteger(e.mote) ? String(e.mote) : '';
    const d = row.element.dataset;
    d.kind = e.kind;
    d.mote = mote;
    d.seq = String(e.seq);
    row.time.textContent = e.time_text;
    row.mote.textContent = mote;
    row.kind.textContent = e.kind;
    row.text.textContent = e.text;
    const fields = hasFields(e);
    row.element.classList.toggle('has-fields', fields);
    row.element.title = fields ? `${e.text}\n${fieldsText(e.fields)}` : e.text;
  }

  open(entry) {
    this.opened = entry;
    this.following = false;
    const box = el('div', { class: 'log-fields' });
    box.append(el('span', { class: 'log-fields-head' }, `${entry.time_text}  mote ${entry.mote}  ${entry.kind}`));
    for (const [k, v] of Object.entries(entry.fields)) {
      const field = el('span', { class: 'field' });
      field.append(el('span', { class: 'field-name' }, k), el('span', { class: 'field-value' }, fieldValue(k, v)));
      box.append(field);
    }
    this.detail.replaceChildren(box);
    this.detail.hidden = false;
    this.schedule();
  }

  close() {
    if (this.opened === null) return;
    this.opened = null;
    this.detail.hidden = true;
    this.detail.replaceChildren();
    this.schedule();
  }

  showDropped(total) {
    this.note.hidden = !total;
    setText(this.note, total ? `${total} log entries were not sent (too many at once).` : '');
  }
}
