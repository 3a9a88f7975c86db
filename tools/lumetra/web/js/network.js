// The network drawing: motes, links, the routing tree and packet flashes.
//
// Every mote, link and tree edge has one element that lives as long as the layout; state
// messages only change attributes. Positions are in drawing units (see layout.js).
//
// Two SVGs of the same size lie on each other in the stage: the links below, everything else
// above. The links change seldom, and on a compositing layer of their own they are not painted
// again whenever a mote blinks, which with thousands of links is most of the cost of a frame.
// Each SVG is as large as the drawing, one unit a pixel; zoom and pan are a CSS transform of
// both. Changing it needs no layout of the thousands of elements inside, where a transform
// attribute inside the SVG would lay all of them out again on every wheel step.

import { placeMotes } from './layout.js';
import { svgEl, setAttr } from './util.js';

const MOTE_RADIUS = 12;
const LED_NAMES = ['red', 'green', 'yellow'];
// The serial port's address, given as mote 0's parent: no arrow is drawn for it. (In a network
// of more than 126 motes, 126 is also an ordinary mote, which other motes may hang on.)
const SERIAL_PARENT = 126;
// Beyond this many directed links only the strongest are drawn, to keep the page responsive.
const MAX_LINKS_DRAWN = 12000;
// A pointer that moves less than this (in screen pixels) between press and release clicked.
const DRAG_THRESHOLD = 4;
// A click this close (in screen pixels) to a link that is too thin to hit selects it.
const LINK_PICK_DISTANCE = 6;
const FLASH_MS = 300;
const FADE_STEPS_PER_SECOND = 20;
// Screen pixels at the bottom of the drawing that a fitted view leaves free for the legend.
const FIT_BOTTOM_MARGIN = 36;
// The links' layer keeps the resolution it was drawn at while zooming; this long after the
// last zoom step it is drawn afresh at the new scale.
const LINKS_REDRAW_MS = 250;

// Low loss draws dark, high loss faint. A bit error probability of a few percent already loses
// most packets, so the shade follows the chance that a 20-bit stretch gets through, not the
// probability itself.
function linkOpacity(loss) {
  const l = Math.min(Math.max(Number(loss) || 0, 0), 1);
  return (0.08 + 0.82 * (1 - l) ** 20).toFixed(3);
}

const linkKey = (from, to) => `${from}>${to}`;

export class NetworkView {
  // handlers: chooseMote(id), selectLink(from, to), hover(text or null, clientX, clientY, mote),
  // note(text) for what the drawing leaves out, describeMote(id) for the hover text.
  constructor(svg, handlers) {
    this.svg = svg;
    this.stage = svg.parentElement;
    this.handlers = handlers;
    this.bounds = { x: 0, y: 0, w: 1, h: 1 };
    this.view = { tx: 0, ty: 0, s: 1 };
    this.viewMoved = false;
    this.layoutKey = null;
    this.selectedMote = null;
    this.selectedLink = null;
    this.buildSkeleton();
    this.bindPointer();
    new ResizeObserver(() => { if (!this.viewMoved) this.fit(); }).observe(this.stage);
  }

  buildSkeleton() {
    const defs = svgEl('defs');
    const marker = svgEl('marker', {
      id: 'tree-arrow', markerWidth: 9, markerHeight: 9, refX: 8, refY: 4.5,
      orient: 'auto', markerUnits: 'userSpaceOnUse',
    });
    marker.append(svgEl('path', { d: 'M0,0 L9,4.5 L0,9 z', class: 'tree-arrow-head' }));
    defs.append(marker);
    this.linkSvg = svgEl('svg', { class: 'network-links', 'aria-hidden': 'true' });
    this.linkLayer = svgEl('g', { class: 'links' });
    this.linkSvg.append(this.linkLayer);
    this.svg.before(this.linkSvg);
    this.treeLayer = svgEl('g', { class: 'tree' });
    this.moteLayer = svgEl('g', { class: 'motes' });
    this.flashLayer = svgEl('g', { class: 'flashes' });
    this.svg.replaceChildren(defs, this.treeLayer, this.moteLayer, this.flashLayer);
  }

  // --- building from a full state -------------------------------------------------------

  // With the same motes, positions and topology as before (a reconnect), the motes the user
  // dragged stay where they were put, and so does the view.
  rebuild(state) {
    const count = state.motes.length;
    const key = JSON.stringify([count, state.positions, state.topology]);
    const sameLayout = key === this.layoutKey;
    if (!sameLayout) {
      ({ x: this.x, y: this.y } = placeMotes(count, state.topology, state.positions));
      this.layoutKey = key;
    }
    this.count = count;
    this.parent = new Array(count).fill(null);
    this.buildMotes(state.motes);
    this.buildLinks(state.topology || []);
    this.tree = new Array(count).fill(null);
    this.treeLayer.replaceChildren();
    this.flashes = new Array(count).fill(null);
    this.fading = new Map();
    this.lastFade = -Infinity;
    this.flashLayer.replaceChildren();
    for (const m of state.motes) this.updateMote(m);
    if (this.selectedMote !== null && this.selectedMote >= count) this.selectedMote = null;
    this.markSelection();
    this.sizeToDrawing();
    if (!sameLayout || !this.viewMoved) this.fit();
    else this.applyView();
  }

  buildMotes(motes) {
    this.motes = motes.map((m) => {
      const g = svgEl('g', { class: 'mote', 'data-mote': m.id, 'data-state': '', 'data-parent': '' });
      const body = svgEl('circle', { class: 'mote-body', r: MOTE_RADIUS });
      const label = svgEl('text', { class: 'mote-label', 'text-anchor': 'middle', dy: '0.35em' });
      label.textContent = String(m.id);
      const leds = LED_NAMES.map((name, i) => svgEl('circle', {
        class: 'led', 'data-led': name, 'data-on': 'false', r: 3,
        cx: (i - 1) * 7.5, cy: MOTE_RADIUS + 6,
      }));
      g.append(body, label, ...leds);
      this.placeMoteElement(g, m.id);
      return { g, leds };
    });
    this.moteLayer.replaceChildren(...this.motes.map((m) => m.g));
  }

  buildLinks(topology) {
    let drawn = topology.filter(([f, t]) => this.isMote(f) && this.isMote(t) && f !== t);
    const total = drawn.length;
    if (total > MAX_LINKS_DRAWN) {
      drawn = [...drawn].sort((a, b) => a[2] - b[2]).slice(0, MAX_LINKS_DRAWN);
    }
    this.handlers.note(total > MAX_LINKS_DRAWN
      ? `Drawing the ${MAX_LINKS_DRAWN} links of lowest loss of ${total}.` : '');
    this.links = new Map();
    this.linksAt = Array.from({ length: this.count }, () => []);
    for (const [from, to, loss] of drawn) {
      // A link listed twice is one link; the simulator's link command changes the later entry.
      const known = this.links.get(linkKey(from, to));
      if (known) known.loss = loss;
      else this.addLink(from, to, loss);
    }
    this.linkLayer.replaceChildren(...[...this.links.values()].map((r) => r.el));
    for (const rec of this.links.values()) {
      this.shadeLink(rec);
      this.placeLink(rec);
    }
  }

  addLink(from, to, loss) {
    const el = svgEl('line', { class: 'link', 'data-from': from, 'data-to': to });
    const rec = { from, to, loss, el };
    this.links.set(linkKey(from, to), rec);
    this.linksAt[from].push(rec);
    this.linksAt[to].push(rec);
    return rec;
  }

  shadeLink(rec) {
    setAttr(rec.el, 'data-loss', rec.loss);
    setAttr(rec.el, 'stroke-opacity', linkOpacity(rec.loss));
  }

  isMote(id) {
    return Number.isInteger(id) && id >= 0 && id < this.count;
  }

  // --- incremental updates ------------------------------------------------------------------

  updateMotes(state, ids) {
    for (const id of ids) if (this.isMote(id)) this.updateMote(state.motes[id]);
  }

  updateMote(m) {
    const { g, leds } = this.motes[m.id];
    if (m.state !== undefined) setAttr(g, 'data-state', m.state);
    const parent = m.parent === null || m.parent === undefined ? null : m.parent;
    setAttr(g, 'data-parent', parent === null ? '' : parent);
    if (Array.isArray(m.leds)) leds.forEach((led, i) => setAttr(led, 'data-on', m.leds[i] === true));
    if (parent !== this.parent[m.id]) {
      this.parent[m.id] = parent;
      this.placeTreeEdge(m.id);
    }
  }

  // The link command changes one directed link, or adds it.
  setLinkLoss(from, to, loss) {
    if (!this.isMote(from) || !this.isMote(to) || from === to) return;
    let rec = this.links.get(linkKey(from, to));
    if (rec) {
      rec.loss = loss;
      this.shadeLink(rec);
      return;
    }
    rec = this.addLink(from, to, loss);
    this.linkLayer.append(rec.el);
    this.shadeLink(rec);
    this.placeLink(rec);
    const reverse = this.links.get(linkKey(to, from));
    if (reverse) this.placeLink(reverse);
    this.markSelection();
  }

  linkLoss(from, to) {
    const rec = this.links.get(linkKey(from, to));
    return rec ? rec.loss : null;
  }

  flash(list) {
    const now = performance.now();
    for (const f of list.slice(-400)) {
      if (!this.isMote(f.mote)) continue;
      const rec = this.flashElements(f.mote);
      this.fading.set(f.kind === 'serial' ? rec.square : rec.ring, now);
    }
    if (this.fading.size && !this.fadeFrame) this.fadeFrame = requestAnimationFrame(() => this.fade());
  }

  // Flashes fade out by their opacity, set here in a few steps. A browser animation would give
  // each shape a compositing layer of its own, and hundreds at once cost more than they show;
  // a moving or growing shape would make the whole drawing be laid out again on every frame.
  // Each step repaints the drawing, so there are at most FADE_STEPS_PER_SECOND of them.
  fade() {
    const now = performance.now();
    if (now - this.lastFade < 1000 / FADE_STEPS_PER_SECOND) {
      this.fadeFrame = requestAnimationFrame(() => this.fade());
      return;
    }
    this.fadeFrame = 0;
    this.lastFade = now;
    for (const [shape, start] of this.fading) {
      const left = 1 - (now - start) / FLASH_MS;
      shape.style.opacity = left > 0 ? left.toFixed(2) : '0';
      if (left <= 0) this.fading.delete(shape);
    }
    if (this.fading.size) this.fadeFrame = requestAnimationFrame(() => this.fade());
  }

  // Flash shapes are made the first time a mote sends: most motes of a large network never need
  // the serial one.
  flashElements(id) {
    if (!this.flashes[id]) {
      const g = svgEl('g', { class: 'flash' });
      const ring = svgEl('circle', { class: 'flash-radio', r: MOTE_RADIUS + 5 });
      const s = MOTE_RADIUS + 5;
      const square = svgEl('rect', { class: 'flash-serial', x: -s, y: -s, width: 2 * s, height: 2 * s });
      g.append(ring, square);
      this.flashLayer.append(g);
      this.flashes[id] = { g, ring, square };
      this.placeMoteElement(g, id);
    }
    return this.flashes[id];
  }

  // --- selection -----------------------------------------------------------------------------

  chooseMote(id) {
    this.selectedMote = id;
    this.markSelection();
  }

  selectLink(from, to) {
    this.selectedLink = from === null ? null : linkKey(from, to);
    this.markSelection();
  }

  markSelection() {
    this.motes.forEach((m, i) => m.g.classList.toggle('selected', i === this.selectedMote));
    for (const [key, rec] of this.links) rec.el.classList.toggle('selected', key === this.selectedLink);
  }

  // --- geometry ------------------------------------------------------------------------------

  placeMoteElement(g, id) {
    g.setAttribute('transform', `translate(${this.x[id].toFixed(1)} ${this.y[id].toFixed(1)})`);
  }

  // A directed link whose reverse is also drawn covers the half next to its sender, so a pair
  // reads as one line and a click on either half picks one direction.
  placeLink(rec) {
    const { from, to, el } = rec;
    const half = this.links.has(linkKey(to, from)) ? 0.5 : 1;
    el.setAttribute('x1', this.x[from].toFixed(1));
    el.setAttribute('y1', this.y[from].toFixed(1));
    el.setAttribute('x2', (this.x[from] + (this.x[to] - this.x[from]) * half).toFixed(1));
    el.setAttribute('y2', (this.y[from] + (this.y[to] - this.y[from]) * half).toFixed(1));
  }

  // The arrow runs from the child's rim to the parent's rim.
  placeTreeEdge(child) {
    const parent = this.parent[child];
    const wanted = this.isMote(parent) && parent !== child && !(child === 0 && parent === SERIAL_PARENT);
    let line = this.tree[child];
    if (!wanted) {
      if (line) line.remove();
      this.tree[child] = null;
      return;
    }
    if (!line) {
      line = svgEl('line', { class: 'tree-edge', 'data-from': child, 'marker-end': 'url(#tree-arrow)' });
      this.treeLayer.append(line);
      this.tree[child] = line;
    }
    setAttr(line, 'data-to', parent);
    const dx = this.x[parent] - this.x[child], dy = this.y[parent] - this.y[child];
    const d = Math.hypot(dx, dy);
    const r = d > 2 * MOTE_RADIUS + 4 ? MOTE_RADIUS : 0;
    const ux = d ? dx / d : 0, uy = d ? dy / d : 0;
    line.setAttribute('x1', (this.x[child] + ux * r).toFixed(1));
    line.setAttribute('y1', (this.y[child] + uy * r).toFixed(1));
    line.setAttribute('x2', (this.x[parent] - ux * (r + 1)).toFixed(1));
    line.setAttribute('y2', (this.y[parent] - uy * (r + 1)).toFixed(1));
  }

  moveMote(id, x, y) {
    this.x[id] = x;
    this.y[id] = y;
    this.placeMoteElement(this.motes[id].g, id);
    if (this.flashes[id]) this.placeMoteElement(this.flashes[id].g, id);
    for (const rec of this.linksAt[id]) this.placeLink(rec);
    this.placeTreeEdge(id);
    this.parent.forEach((p, child) => { if (p === id) this.placeTreeEdge(child); });
  }

  // --- view: zoom, pan, fit --------------------------------------------------------------------

  // The drawing's extent, with room for a mote's circle, LEDs and flash around the outermost
  // centres.
  extent() {
    let minX = Infinity, minY = Infinity, maxX = -Infinity, maxY = -Infinity;
    for (let i = 0; i < this.count; i++) {
      minX = Math.min(minX, this.x[i]); maxX = Math.max(maxX, this.x[i]);
      minY = Math.min(minY, this.y[i]); maxY = Math.max(maxY, this.y[i]);
    }
    const margin = MOTE_RADIUS * 2 + 6;
    return { x: minX - margin, y: minY - margin, w: maxX - minX + 2 * margin, h: maxY - minY + 2 * margin };
  }

  // Called after the layout and after a mote was dragged: the SVG covers the whole drawing.
  sizeToDrawing() {
    if (!this.count) return;
    const b = this.extent();
    this.bounds = b;
    for (const svg of [this.linkSvg, this.svg]) {
      svg.setAttribute('viewBox', `${b.x.toFixed(1)} ${b.y.toFixed(1)} ${b.w.toFixed(1)} ${b.h.toFixed(1)}`);
      svg.setAttribute('width', b.w.toFixed(1));
      svg.setAttribute('height', b.h.toFixed(1));
    }
    this.applyView();
  }

  // The view maps a drawing point p to the stage point view.t + view.s · p.
  applyView() {
    const { tx, ty, s } = this.view;
    const left = tx + s * this.bounds.x, top = ty + s * this.bounds.y;
    const transform = `translate(${left.toFixed(1)}px, ${top.toFixed(1)}px) scale(${s.toFixed(4)})`;
    this.svg.style.transform = transform;
    this.linkSvg.style.transform = transform;
    if (s !== this.linksScale) {
      clearTimeout(this.linksTimer);
      this.linksTimer = setTimeout(() => this.redrawLinks(s), LINKS_REDRAW_MS);
    }
  }

  // A layer is drawn at the scale it had when it was made: leaving it for one frame and coming
  // back makes a new one at the current scale.
  redrawLinks(s) {
    this.linksScale = s;
    this.linkSvg.classList.add('redraw');
    requestAnimationFrame(() => requestAnimationFrame(() => this.linkSvg.classList.remove('redraw')));
  }

  fit() {
    const w = this.stage.clientWidth, h = this.stage.clientHeight - FIT_BOTTOM_MARGIN;
    if (!w || h <= 0 || !this.count) return;
    const b = this.extent();
    const s = Math.min(w / b.w, h / b.h, 2);
    this.view = { s, tx: (w - b.w * s) / 2 - b.x * s, ty: (h - b.h * s) / 2 - b.y * s };
    this.viewMoved = false;
    this.applyView();
  }

  // Centres the view on mote `id`, zoomed in at least to the drawing's own scale.
  centre(id) {
    if (!this.isMote(id)) return;
    const w = this.stage.clientWidth, h = this.stage.clientHeight - FIT_BOTTOM_MARGIN;
    const s = Math.max(this.view.s, 1);
    this.view = { s, tx: w / 2 - this.x[id] * s, ty: h / 2 - this.y[id] * s };
    this.viewMoved = true;
    this.applyView();
  }

  toWorld(clientX, clientY) {
    const box = this.stage.getBoundingClientRect();
    const { tx, ty, s } = this.view;
    return { x: (clientX - box.left - tx) / s, y: (clientY - box.top - ty) / s };
  }

  zoomAt(clientX, clientY, factor) {
    const box = this.stage.getBoundingClientRect();
    const { tx, ty, s } = this.view;
    const ns = Math.min(Math.max(s * factor, 0.03), 10);
    const px = clientX - box.left, py = clientY - box.top;
    this.view = { s: ns, tx: px - ((px - tx) * ns) / s, ty: py - ((py - ty) * ns) / s };
    this.viewMoved = true;
    this.applyView();
  }

  // --- pointer: click to select, drag a mote to move it, drag the background to pan ------------

  // A press becomes a drag only once it has moved a few pixels; only then is the pointer
  // captured. An unmoved press therefore ends in an ordinary click on the element under it.
  bindPointer() {
    let press = null;
    let dragged = false;
    this.stage.addEventListener('pointerdown', (e) => {
      if (e.button !== 0) return;
      const moteEl = e.target.closest('.mote');
      press = { id: e.pointerId, x: e.clientX, y: e.clientY, mote: moteEl ? Number(moteEl.dataset.mote) : null,
        view: { ...this.view }, dragging: false };
      dragged = false;
    });
    this.stage.addEventListener('pointermove', (e) => {
      if (!press || press.id !== e.pointerId) {
        this.hover(e);
        return;
      }
      if (!press.dragging) {
        if (Math.hypot(e.clientX - press.x, e.clientY - press.y) < DRAG_THRESHOLD) return;
        press.dragging = true;
        this.stage.setPointerCapture(e.pointerId);
        this.handlers.hover(null);
      }
      if (press.mote !== null && this.isMote(press.mote)) {
        const p = this.toWorld(e.clientX, e.clientY);
        this.moveMote(press.mote, p.x, p.y);
      } else {
        this.view = { ...press.view, tx: press.view.tx + e.clientX - press.x, ty: press.view.ty + e.clientY - press.y };
        this.viewMoved = true;
        this.applyView();
      }
    });
    const release = (e) => {
      if (!press || press.id !== e.pointerId) return;
      dragged = press.dragging;
      if (dragged && press.mote !== null) this.sizeToDrawing();
      press = null;
    };
    this.stage.addEventListener('pointerup', release);
    this.stage.addEventListener('pointercancel', release);
    this.stage.addEventListener('pointerleave', () => this.handlers.hover(null));
    this.stage.addEventListener('click', (e) => {
      if (dragged) {
        dragged = false;
        return;
      }
      this.click(e);
    });
    this.stage.addEventListener('wheel', (e) => {
      e.preventDefault();
      this.zoomAt(e.clientX, e.clientY, Math.exp(-e.deltaY * (e.deltaMode === 1 ? 0.05 : 0.0015)));
    }, { passive: false });
  }

  click(e) {
    const moteEl = e.target.closest('.mote');
    if (moteEl) {
      this.handlers.chooseMote(Number(moteEl.dataset.mote));
      return;
    }
    const linkEl = e.target.closest('.link') || this.nearestLink(e.clientX, e.clientY);
    if (linkEl) this.handlers.selectLink(Number(linkEl.dataset.from), Number(linkEl.dataset.to));
  }

  nearestLink(clientX, clientY) {
    const p = this.toWorld(clientX, clientY);
    let best = LINK_PICK_DISTANCE / this.view.s;
    let found = null;
    for (const rec of this.links.values()) {
      const x1 = +rec.el.getAttribute('x1'), y1 = +rec.el.getAttribute('y1');
      const x2 = +rec.el.getAttribute('x2'), y2 = +rec.el.getAttribute('y2');
      const d = segmentDistance(p.x, p.y, x1, y1, x2, y2);
      if (d < best) { best = d; found = rec.el; }
    }
    return found;
  }

  hover(e) {
    const moteEl = e.target.closest && e.target.closest('.mote');
    const linkEl = !moteEl && e.target.closest && e.target.closest('.link');
    if (moteEl) {
      const id = Number(moteEl.dataset.mote);
      this.handlers.hover(this.handlers.describeMote(id), e.clientX, e.clientY, id);
    } else if (linkEl) {
      const { from, to, loss } = linkEl.dataset;
      this.handlers.hover(`link ${from} → ${to}, loss ${loss} (click to edit)`, e.clientX, e.clientY);
    } else {
      this.handlers.hover(null);
    }
  }
}

function segmentDistance(px, py, x1, y1, x2, y2) {
  const dx = x2 - x1, dy = y2 - y1;
  const len2 = dx * dx + dy * dy;
  const t = len2 ? Math.min(Math.max(((px - x1) * dx + (py - y1) * dy) / len2, 0), 1) : 0;
  return Math.hypot(px - (x1 + t * dx), py - (y1 + t * dy));
}
