// The log: debug messages and packets, newest last, filtered by mote and kind.
//
// Entries are kept in the page's state; the view shows at most LOG_ROWS of those that pass the
// filter, and rebuilds its rows only when the filter changes.

import { el, setText } from './util.js';

const LOG_ROWS = 2000;
// Within this many pixels of the bottom the log counts as scrolled to the end and follows new rows.
const BOTTOM_SLACK = 24;

// "3", "3, 5" or "2-7, 9": the motes to show; empty: all; null when it cannot be read.
export function parseMoteFilter(text) {
  const t = text.trim();
  if (!t) return { all: true };
  const motes = new Set();
  for (const part of t.split(/[\s,]+/).filter(Boolean)) {
    const m = /^(\d+)(?:-(\d+))?$/.exec(part);
    if (!m) return null;
    const lo = Number(m[1]), hi = m[2] === undefined ? lo : Number(m[2]);
    if (hi < lo || hi - lo > 1000) return null;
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

export class LogView {
  // entries() returns all entries in memory, oldest first.
  constructor(entries) {
    this.entries = entries;
    this.box = document.getElementById('log');
    this.scroller = document.getElementById('log-scroll');
    this.newer = document.getElementById('log-newer');
    // While the user reads older rows (scrolled up, or a row opened) the rows stand still: new
    // entries only count up on the "newer" button, and the rows are made again from memory when
    // the user comes back to the end. At a few thousand entries a second the rows in view would
    // otherwise be gone within a second.
    this.following = true;
    this.waiting = 0;
    this.scroller.addEventListener('scroll', () => {
      const s = this.scroller;
      const atEnd = s.scrollTop + s.clientHeight >= s.scrollHeight - BOTTOM_SLACK;
      if (atEnd && !this.following) this.reset();
      else this.following = atEnd;
    });
    this.newer.addEventListener('click', () => this.reset());
    this.moteInput = document.getElementById('log-filter-mote');
    this.kindSelect = document.getElementById('log-filter-kind');
    this.note = document.getElementById('log-note');
    this.filter = { motes: { all: true }, kind: '' };
    // The decoded fields of each row that has them, for opening the row.
    this.fieldsOf = new WeakMap();
    this.moteInput.addEventListener('input', () => this.readFilter());
    this.kindSelect.addEventListener('change', () => this.readFilter());
    // Rows with fields open and close on a click.
    this.box.addEventListener('click', (e) => {
      const row = e.target.closest('.log-row.has-fields');
      if (!row) return;
      // Rows keep coming: the opened row stays in view until the user scrolls back to the end.
      this.following = false;
      this.toggleFields(row);
    });
  }

  readFilter() {
    const motes = parseMoteFilter(this.moteInput.value);
    this.moteInput.classList.toggle('invalid', motes === null);
    this.filter = { motes: motes || { all: true }, kind: this.kindSelect.value };
    this.reset();
  }

  passes(e) {
    const { motes, kind } = this.filter;
    return (!kind || e.kind === kind) && (motes.all || motes.motes.has(e.mote));
  }

  reset() {
    const shown = [];
    const all = this.entries();
    for (let i = all.length - 1; i >= 0 && shown.length < LOG_ROWS; i--) {
      if (this.passes(all[i])) shown.push(all[i]);
    }
    shown.reverse();
    this.box.replaceChildren(...shown.map((e) => this.row(e)));
    this.following = true;
    this.waiting = 0;
    this.newer.hidden = true;
    this.scrollToEnd();
  }

  scrollToEnd() {
    this.scroller.scrollTop = this.scroller.scrollHeight;
  }

  append(entries) {
    const fresh = entries.filter((e) => this.passes(e)).slice(-LOG_ROWS);
    if (!fresh.length) return;
    if (!this.following) {
      this.waiting += fresh.length;
      this.newer.hidden = false;
      setText(this.newer, `${this.waiting} newer ↓`);
      return;
    }
    const fragment = document.createDocumentFragment();
    for (const e of fresh) fragment.append(this.row(e));
    this.box.append(fragment);
    for (let extra = this.box.childElementCount - LOG_ROWS; extra > 0; extra--) this.box.firstElementChild.remove();
    this.scrollToEnd();
  }

  showDropped(total) {
    this.note.hidden = !total;
    setText(this.note, total ? `${total} log entries were not sent (too many at once).` : '');
  }

  row(e) {
    const mote = Number.isInteger(e.mote) ? String(e.mote) : '';
    const row = el('div', { class: 'log-row', 'data-kind': e.kind, 'data-mote': mote, 'data-seq': e.seq });
    row.append(
      el('span', { class: 'log-time' }, e.time_text),
      el('span', { class: 'log-mote' }, mote),
      el('span', { class: 'log-kind' }, e.kind),
      el('span', { class: 'log-text' }, e.text),
    );
    if (e.fields && typeof e.fields === 'object') {
      row.classList.add('has-fields');
      row.title = fieldsText(e.fields);
      this.fieldsOf.set(row, e.fields);
    }
    return row;
  }

  toggleFields(row) {
    const open = row.querySelector('.log-fields');
    if (open) {
      open.remove();
      row.classList.remove('open');
      return;
    }
    row.classList.add('open');
    const box = el('div', { class: 'log-fields' });
    for (const [k, v] of Object.entries(this.fieldsOf.get(row))) {
      const field = el('span', { class: 'field' });
      field.append(el('span', { class: 'field-name' }, k), el('span', { class: 'field-value' }, fieldValue(k, v)));
      box.append(field);
    }
    row.append(box);
  }
}
