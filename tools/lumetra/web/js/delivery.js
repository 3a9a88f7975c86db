// Readings delivered at node 0 per simulated minute: a heat map on a canvas, one row per mote,
// one column per minute (the last 30), with the row's total at the right.

import { el, setText } from './util.js';

const ROW_HEIGHT = 11;
const LABEL_WIDTH = 34;
const TOTAL_WIDTH = 34;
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

export class DeliveryView {
  constructor(root) {
    this.root = root;
    this.caption = el('div', { class: 'delivery-caption' });
    this.scroller = el('div', { class: 'delivery-scroll' });
    this.canvas = el('canvas', { class: 'delivery-canvas' });
    this.tip = el('div', { class: 'delivery-tip', hidden: '' });
    this.scroller.append(this.canvas);
    root.replaceChildren(this.caption, this.scroller, this.tip);
    this.rows = [];
    this.columns = COLUMNS;
    this.counts = {};
    this.first = 0;
    this.lastDraw = -Infinity;
    this.drawTimer = 0;
    this.canvas.addEventListener('mousemove', (e) => this.showTip(e));
    this.canvas.addEventListener('mouseleave', () => { this.tip.hidden = true; });
    new ResizeObserver(() => this.draw()).observe(this.scroller);
  }

  // Rows: every mote but node 0 (its readings need no radio), plus any origin with counts.
  update(state) {
    const d = state.delivery;
    this.first = d ? d.first_minute : 0;
    this.counts = d ? d.counts || {} : {};
    const ids = new Set();
    for (let i = 1; i < state.motes.length; i++) ids.add(i);
    for (const k of Object.keys(this.counts)) ids.add(Number(k));
    this.rows = [...ids].filter(Number.isInteger).sort((a, b) => a - b);
    this.columns = Math.max(COLUMNS, ...Object.values(this.counts).map((c) => c.length));
    this.max = 1;
    for (const c of Object.values(this.counts)) for (const n of c) this.max = Math.max(this.max, n);
    const last = this.first + this.columns - 1;
    setText(this.caption, d
      ? `Minutes ${this.first}–${last} of simulated time; darkest = ${this.max} readings in a minute.`
      : 'No readings delivered yet.');
    this.scheduleDraw();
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

  draw() {
    const width = this.scroller.clientWidth;
    if (!width) return;
    const ratio = window.devicePixelRatio || 1;
    const height = HEADER_HEIGHT + this.rows.length * ROW_HEIGHT;
    this.canvas.style.width = `${width}px`;
    this.canvas.style.height = `${height}px`;
    this.canvas.width = Math.round(width * ratio);
    this.canvas.height = Math.round(height * ratio);
    const g = this.canvas.getContext('2d');
    g.scale(ratio, ratio);
    g.clearRect(0, 0, width, height);
    this.cellWidth = Math.max(2, (width - LABEL_WIDTH - TOTAL_WIDTH) / this.columns);
    if (!this.rows.length) return;
    g.font = '9px system-ui, sans-serif';
    g.textBaseline = 'middle';
    g.fillStyle = '#667';
    g.textAlign = 'right';
    g.fillText('total', width - 2, HEADER_HEIGHT / 2);
    g.textAlign = 'left';
    g.fillText(`min ${this.first}`, LABEL_WIDTH, HEADER_HEIGHT / 2);
    this.rows.forEach((id, r) => this.drawRow(g, id, HEADER_HEIGHT + r * ROW_HEIGHT, width));
  }

  drawRow(g, id, y, width) {
    const counts = this.counts[String(id)] || [];
    g.fillStyle = '#334';
    g.textAlign = 'right';
    g.fillText(String(id), LABEL_WIDTH - 6, y + ROW_HEIGHT / 2);
    for (let c = 0; c < this.columns; c++) {
      g.fillStyle = cellColour(counts[c] || 0, this.max);
      g.fillRect(LABEL_WIDTH + c * this.cellWidth, y + 1, Math.max(1, this.cellWidth - 1), ROW_HEIGHT - 2);
    }
    g.fillStyle = '#334';
    g.fillText(String(counts.reduce((a, b) => a + b, 0)), width - 2, y + ROW_HEIGHT / 2);
  }

  showTip(e) {
    const box = this.canvas.getBoundingClientRect();
    const x = e.clientX - box.left, y = e.clientY - box.top;
    const r = Math.floor((y - HEADER_HEIGHT) / ROW_HEIGHT);
    const c = Math.floor((x - LABEL_WIDTH) / this.cellWidth);
    if (r < 0 || r >= this.rows.length || c < 0 || c >= this.columns) {
      this.tip.hidden = true;
      return;
    }
    const id = this.rows[r];
    const n = (this.counts[String(id)] || [])[c] || 0;
    setText(this.tip, `mote ${id}, minute ${this.first + c}: ${n} reading${n === 1 ? '' : 's'} delivered`);
    this.tip.hidden = false;
    const rootBox = this.root.getBoundingClientRect();
    this.tip.style.left = `${Math.min(e.clientX - rootBox.left + 12, rootBox.width - 180)}px`;
    this.tip.style.top = `${e.clientY - rootBox.top + 14}px`;
  }
}
