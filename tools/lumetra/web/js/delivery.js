// Readings delivered at node 0 per simulated minute: a heat map on a canvas, one row per mote,
// one column per minute (the last 30), with the mote's readings delivered over the whole run and
// its delivery ratio (delivered / sent) at the right.
//
// Every mote has a row; the rows sort by mote, by delivered (fewest first) or by ratio (lowest
// first), and scroll. The canvas covers only the visible part of the list: scrolling draws the
// rows that come into sight, so a thousand motes cost no more than twenty.

import { el, setText } from './util.js';

export const ROW_HEIGHT = 11;
const LABEL_WIDTH = 34;
const DELIVERED_WIDTH = 40;
const RATIO_WIDTH = 36;
const HEADER_HEIGHT = 14;
const COLUMNS = 30;
// The counts are per minute: redrawing more often than this shows nothing new.
const REDRAW_MS = 1000;

// Cell colour: white for none, then darker blue for more readings (relative to the busiest cell).
function cellColour(count, max) {
  if (!count) return '#f3f5f8';
  const t = Math.min(count / max, 1);
  const light = 88 - 60 * t;
  return `hsl(214, 70%, ${light.toFixed(0)}%)`;
}

function ratioOf(m) {
  return m && m.sent > 0 ? Math.min(1, (m.delivered || 0) / m.sent) : null;
}

function ratioText(r) {
  return r === null ? '—' : `${Math.round(r * 100)}%`;
}

// The order of the rows: mote numbers in the order of `sort` ("mote", "delivered", "ratio").
export function sortRows(ids, motes, sort) {
  const delivered = (id) => (motes[id] && motes[id].delivered) || 0;
  const ratio = (id) => ratioOf(motes[id]);
  const by = {
    mote: (a, b) => a - b,
    delivered: (a, b) => delivered(a) - delivered(b) || a - b,
    // Motes that sent nothing yet have no ratio: they come last.
    ratio: (a, b) => {
      const ra = ratio(a), rb = ratio(b);
      if (ra === null || rb === null) return (ra === null) - (rb === null) || a - b;
      return ra - rb || a - b;
    },
  }[sort] || ((a, b) => a - b);
  return [...ids].sort(by);
}

export class DeliveryView {
  // select(id) selects a mote (a click on its row).
  constructor(root, { select } = {}) {
    this.root = root;
    this.select = select || (() => {});
    this.caption = el('div', { class: 'delivery-caption' });
    this.scroller = el('div', { class: 'delivery-scroll' });
    this.spacer = el('div', { class: 'delivery-spacer' });
    this.canvas = el('canvas', { class: 'delivery-canvas' });
    this.tip = el('div', { class: 'delivery-tip', hidden: '' });
    this.scroller.append(this.canvas, this.spacer);
    root.replaceChildren(this.caption, this.scroller, this.tip);
    this.sortSelect = document.getElementById('delivery-sort');
    this.sort = this.sortSelect ? this.sortSelect.value : 'mote';
    this.rows = [];
    this.motes = [];
    this.columns = COLUMNS;
    this.counts = {};
    this.first = 0;
    this.lastDraw = -Infinity;
    this.drawTimer = 0;
    this.frame = 0;
    this.canvas.addEventListener('mousemove', (e) => this.showTip(e));
    this.canvas.addEventListener('mouseleave', () => { this.tip.hidden = true; });
    this.canvas.addEventListener('click', (e) => {
      const id = this.rowAt(e);
      if (id !== null) this.select(id);
    });
    this.scroller.addEventListener('scroll', () => this.drawSoon());
    if (this.sortSelect) {
      this.sortSelect.addEventListener('change', () => {
        this.sort = this.sortSelect.value;
        this.order();
        this.scroller.scrollTop = 0;
        this.drawSoon();
      });
    }
    new ResizeObserver(() => this.drawSoon()).observe(this.scroller);
  }

  // Rows: every mote, plus any origin with counts that the state does not know.
  update(state) {
    const d = state.delivery;
    this.first = d ? d.first_minute : 0;
    this.counts = d ? d.counts || {} : {};
    this.motes = state.motes;
    const ids = new Set();
    for (let i = 0; i < state.motes.length; i++) ids.add(i);
    for (const k of Object.keys(this.counts)) ids.add(Number(k));
    this.ids = [...ids].filter(Number.isInteger);
    this.order();
    this.columns = Math.max(COLUMNS, ...Object.values(this.counts).map((c) => c.length));
    this.max = 1;
    for (const c of Object.values(this.counts)) for (const n of c) this.max = Math.max(this.max, n);
    const last = this.first + this.columns - 1;
    setText(this.caption, d
      ? `Minutes ${this.first}–${last} of simulated time; darkest = ${this.max} readings in a minute; `
        + `${this.rows.length} motes.`
      : 'No readings delivered yet.');
    this.scheduleDraw();
  }

  order() {
    this.rows = sortRows(this.ids || [], this.motes, this.sort);
    this.root.dataset.order = this.rows.join(',');
    this.spacer.style.height = `${HEADER_HEIGHT + this.rows.length * ROW_HEIGHT}px`;
  }

  scheduleDraw() {
    if (this.drawTimer) return;
    const wait = Math.max(0, this.lastDraw + REDRAW_MS - performance.now());
    this.drawTimer = setTimeout(() => {
      this.drawTimer = 0;
      this.lastDraw = performance.now();
      this.draw();
    }, wait);
  }

  drawSoon() {
    if (this.frame) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      this.draw();
    });
  }

  // Draws the header and the rows in sight; the canvas stays at the top of the scrolled area.
  draw() {
    const width = this.scroller.clientWidth;
    const height = this.scroller.clientHeight;
    if (!width || !height) return;
    const ratio = window.devicePixelRatio || 1;
    if (this.canvas.width !== Math.round(width * ratio) || this.canvas.height !== Math.round(height * ratio)) {
      this.canvas.style.width = `${width}px`;
      this.canvas.style.height = `${height}px`;
      // It takes no room in the scrolled list: the spacer gives its height.
      this.canvas.style.marginBottom = `${-height}px`;
      this.canvas.width = Math.round(width * ratio);
      this.canvas.height = Math.round(height * ratio);
    }
    const g = this.canvas.getContext('2d');
    g.setTransform(ratio, 0, 0, ratio, 0, 0);
    g.clearRect(0, 0, width, height);
    this.width = width;
    this.cellWidth = Math.max(2, (width - LABEL_WIDTH - DELIVERED_WIDTH - RATIO_WIDTH) / this.columns);
    if (!this.rows.length) return;
    g.font = '9px system-ui, sans-serif';
    g.textBaseline = 'middle';
    const top = this.scroller.scrollTop;
    const firstRow = Math.max(0, Math.floor(top / ROW_HEIGHT));
    const lastRow = Math.min(this.rows.length, Math.ceil((top + height - HEADER_HEIGHT) / ROW_HEIGHT) + 1);
    for (let r = firstRow; r < lastRow; r++) {
      this.drawRow(g, this.rows[r], HEADER_HEIGHT + r * ROW_HEIGHT - top, width);
    }
    g.fillStyle = '#fff';
    g.fillRect(0, 0, width, HEADER_HEIGHT);
    g.fillStyle = '#667';
    g.textAlign = 'left';
    g.fillText(`min ${this.first}`, LABEL_WIDTH, HEADER_HEIGHT / 2);
    g.textAlign = 'right';
    g.fillText('deliv.', width - RATIO_WIDTH - 2, HEADER_HEIGHT / 2);
    g.fillText('ratio', width - 2, HEADER_HEIGHT / 2);
  }

  drawRow(g, id, y, width) {
    const counts = this.counts[String(id)] || [];
    const m = this.motes[id];
    g.fillStyle = '#334';
    g.textAlign = 'right';
    g.fillText(String(id), LABEL_WIDTH - 6, y + ROW_HEIGHT / 2);
    for (let c = 0; c < this.columns; c++) {
      g.fillStyle = cellColour(counts[c] || 0, this.max);
      g.fillRect(LABEL_WIDTH + c * this.cellWidth, y + 1, Math.max(1, this.cellWidth - 1), ROW_HEIGHT - 2);
    }
    g.fillStyle = '#334';
    g.fillText(String((m && m.delivered) || 0), width - RATIO_WIDTH - 2, y + ROW_HEIGHT / 2);
    g.fillText(ratioText(ratioOf(m)), width - 2, y + ROW_HEIGHT / 2);
  }

  // The mote of the row under the pointer, or null.
  rowAt(e) {
    const box = this.canvas.getBoundingClientRect();
    const y = e.clientY - box.top;
    if (y < HEADER_HEIGHT) return null;
    const r = Math.floor((y - HEADER_HEIGHT + this.scroller.scrollTop) / ROW_HEIGHT);
    return r >= 0 && r < this.rows.length ? this.rows[r] : null;
  }

  showTip(e) {
    const box = this.canvas.getBoundingClientRect();
    const x = e.clientX - box.left;
    const id = this.rowAt(e);
    const c = Math.floor((x - LABEL_WIDTH) / this.cellWidth);
    if (id === null || x < LABEL_WIDTH) {
      this.tip.hidden = true;
      return;
    }
    if (c >= 0 && c < this.columns) {
      const n = (this.counts[String(id)] || [])[c] || 0;
      setText(this.tip, `mote ${id}, minute ${this.first + c}: ${n} reading${n === 1 ? '' : 's'} delivered`);
    } else {
      const m = this.motes[id] || {};
      const r = ratioOf(m);
      setText(this.tip, `mote ${id}: ${m.delivered || 0} of ${m.sent || 0} readings delivered`
        + (r === null ? '' : ` (${ratioText(r)})`));
    }
    this.tip.hidden = false;
    const rootBox = this.root.getBoundingClientRect();
    this.tip.style.left = `${Math.min(e.clientX - rootBox.left + 12, rootBox.width - 180)}px`;
    this.tip.style.top = `${e.clientY - rootBox.top + 14}px`;
  }
}
