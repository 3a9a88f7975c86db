// The network drawing: motes, links, the routing tree, packets on their way and where readings
// die.
//
// Every mote, link and tree edge has one element that lives as long as the layout; state
// messages only change attributes, and only those of what changed. Positions are in drawing
// units (see layout.js).
//
// Links are drawn by what the readings on them did: each directed link that carried readings
// has its hop success (handed over of those whose fate is known) and is drawn the thicker and
// redder, the worse it is; a link that carried none is shaded by its configured loss. A network
// with more configured links than LARGE_NETWORK_LINKS draws only the links that carried at
// least LARGE_NETWORK_MIN_READINGS readings. A reading lost on a link is a drop: a cross at the
// link for a moment; a mote that took readings and did not pass them on, or broadcast them for
// want of a parent, is ringed while that happened lately.
//
// Packets and drops move, so they are drawn on a canvas over the drawing, only while something
// moves: a packet to a mote as a dot going from its sender to it, a broadcast as a growing ring,
// a serial packet as a square at node 0. Each takes PACKET_MS of wall time whatever the
// simulation's speed; while a sender's packet is on its way its next ones are left out, so a
// fast run shows a sample of its packets instead of a pile.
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
// With more configured links than this, only the links that carried readings are drawn.
const LARGE_NETWORK_LINKS = 2000;
const LARGE_NETWORK_MIN_READINGS = 3;
// Hop success at or above each bound draws as that grade; below the last, "bad".
const GRADES = [[0.95, 'good'], [0.8, 'fair'], [0.5, 'poor']];
// Links whose readings changed are drawn again at most this often: the links' layer is then
// painted once for all of them.
const LINK_RESTYLE_MS = 500;
// A mote stays ringed this long (simulated ticks) after a reading died at it.
const DIES_RECENT_TICKS = 30 * 4000000;
// Labels show once neighbouring motes are this far apart on screen.
const LABEL_MIN_PX = 30;
const PACKET_MS = 700;
const SERIAL_MS = 400;
const DROP_MS = 1500;
const MAX_PACKETS = 150;
const MAX_DROPS = 100;
const BROADCAST = 65535;
// A pointer that moves less than this (in screen pixels) between press and release clicked.
const DRAG_THRESHOLD = 4;
// A click this close (in screen pixels) to a link that is too thin to hit selects it.
const LINK_PICK_DISTANCE = 6;
// Screen pixels at the bottom of the drawing that a fitted view leaves free for the legend.
const FIT_BOTTOM_MARGIN = 36;
// The links' layer keeps the resolution it was drawn at while zooming; this long after the
// last zoom step it is drawn afresh at the new scale.
const LINKS_REDRAW_MS = 250;

// Low loss draws dark, high loss faint. A bit error probability of a few percent already loses
// most packets, so the shade follows the chance that a 20-bit stretch gets through, not the
// probability itself.
// Links without readings stay in the background of those with them.
function linkOpacity(loss) {
  const l = Math.min(Math.max(Number(loss) || 0, 0), 1);
  return (0.05 + 0.3 * (1 - l) ** 20).toFixed(3);
}

const linkKey = (from, to) => `${from}>${to}`;

// [from, to, sent, handed over, lost, died at next hop] as figures, or null.
function linkFigures(l) {
  if (!l) return null;
  const [, , sent, handed, lost, died] = l;
  const known = handed + lost;
  return { sent, handed, lost, died, success: known ? handed / known : null };
}

function grade(success) {
  if (success === null) return '';
  for (const [bound, name] of GRADES) if (success >= bound) return name;
  return 'bad';
}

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
    this.count = 0;
    this.motes = [];
    this.links = new Map();
    this.measured = new Map();
    this.pendingLinks = new Set();
    this.linkTimer = 0;
    this.packets = [];
    this.drops = [];
    this.sending = new Set();
    this.fxFrame = 0;
    this.labelsShown = null;
    this.buildSkeleton();
    this.bindPointer();
    new ResizeObserver(() => {
      this.sizeCanvas();
      if (!this.viewMoved) this.fit();
    }).observe(this.stage);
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
    this.svg.replaceChildren(defs, this.treeLayer, this.moteLayer);
    this.fx = document.createElement('canvas');
    this.fx.className = 'network-fx';
    this.fx.dataset.packets = '';
    this.fx.dataset.drops = '';
    this.svg.after(this.fx);
    this.fxContext = this.fx.getContext('2d');
  }

  sizeCanvas() {
    const ratio = window.devicePixelRatio || 1;
    this.fx.width = Math.max(1, Math.round(this.stage.clientWidth * ratio));
    this.fx.height = Math.max(1, Math.round(this.stage.clientHeight * ratio));
    this.fx.style.width = `${this.stage.clientWidth}px`;
    this.fx.style.height = `${this.stage.clientHeight}px`;
    this.drawFx();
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
    this.losses = Array.from({ length: count }, () => ({ notPassedOn: 0, noParent: 0, at: -Infinity, kind: '' }));
    this.marked = new Set();
    this.time = state.time || 0;
    this.buildMotes(state.motes);
    this.measured = state.links || new Map();
    this.buildLinks(state.topology || []);
    this.tree = new Array(count).fill(null);
    this.treeLayer.replaceChildren();
    this.packets = [];
    this.drops = [];
    this.sending.clear();
    this.spacing = typicalSpacing(this.x, this.y, count);
    this.labelsShown = null;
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
      // Shown while readings die at this mote.
      const dies = svgEl('circle', { class: 'mote-dies', r: MOTE_RADIUS + 4 });
      g.append(dies, body, label, ...leds);
      this.placeMoteElement(g, m.id);
      return { g, leds };
    });
    this.moteLayer.replaceChildren(...this.motes.map((m) => m.g));
  }

  buildLinks(topology) {
    let drawn = topology.filter(([f, t]) => this.isMote(f) && this.isMote(t) && f !== t);
    const total = drawn.length;
    // The configured loss of every link, drawn or not, for the link panel and the tooltips.
    this.configured = new Map();
    for (const [from, to, loss] of drawn) this.configured.set(linkKey(from, to), loss);
    this.sparse = total > LARGE_NETWORK_LINKS;
    if (this.sparse) drawn = [];
    else if (total > MAX_LINKS_DRAWN) drawn = [...drawn].sort((a, b) => a[2] - b[2]).slice(0, MAX_LINKS_DRAWN);
    this.totalLinks = total;
    this.links = new Map();
    this.linksAt = Array.from({ length: this.count }, () => []);
    for (const [from, to] of drawn) {
      // A link listed twice is one link; the simulator's link command changes the later entry.
      if (!this.links.has(linkKey(from, to))) this.addLink(from, to);
    }
    for (const [key, l] of this.measured) if (this.wanted(key, l)) this.addLink(l[0], l[1]);
    this.linkLayer.replaceChildren(...[...this.links.values()].map((r) => r.el));
    for (const rec of this.links.values()) {
      this.shadeLink(rec);
      this.placeLink(rec);
    }
    this.noteLinks();
  }

  noteLinks() {
    let text = '';
    if (this.sparse) {
      text = `Drawing the ${this.links.size} links that carried at least ${LARGE_NETWORK_MIN_READINGS} `
        + `readings, of ${this.totalLinks}.`;
    } else if (this.totalLinks > MAX_LINKS_DRAWN) {
      text = `Drawing the ${MAX_LINKS_DRAWN} links of lowest loss of ${this.totalLinks}.`;
    }
    this.handlers.note(text);
  }

  // A link not drawn yet is drawn once it carried a reading (in a large network, a few).
  wanted(key, l) {
    return !this.links.has(key) && this.isMote(l[0]) && this.isMote(l[1]) && l[0] !== l[1]
      && l[2] >= (this.sparse ? LARGE_NETWORK_MIN_READINGS : 1);
  }

  addLink(from, to) {
    const el = svgEl('line', { class: 'link', 'data-from': from, 'data-to': to });
    const rec = { from, to, el };
    this.links.set(linkKey(from, to), rec);
    this.linksAt[from].push(rec);
    this.linksAt[to].push(rec);
    return rec;
  }

  loss(from, to) {
    const loss = this.configured.get(linkKey(from, to));
    return loss === undefined ? null : loss;
  }

  shadeLink(rec) {
    const loss = this.loss(rec.from, rec.to);
    const f = linkFigures(this.measured.get(linkKey(rec.from, rec.to)));
    const g = f ? grade(f.success) : '';
    setAttr(rec.el, 'data-loss', loss === null ? '' : loss);
    setAttr(rec.el, 'data-grade', g);
    setAttr(rec.el, 'data-success', f && f.success !== null ? f.success.toFixed(3) : '');
    setAttr(rec.el, 'data-sent', f ? f.sent : 0);
    setAttr(rec.el, 'stroke-opacity', g ? '0.9' : linkOpacity(loss));
  }

  // The readings of links changed: drawn again together, at most every LINK_RESTYLE_MS.
  // `changed` null: every link (a full state).
  updateLinks(state, changed) {
    this.measured = state.links;
    if (changed === null) {
      this.pendingLinks.clear();
      for (const rec of this.links.values()) this.shadeLink(rec);
      return;
    }
    for (const l of changed) this.pendingLinks.add(linkKey(l[0], l[1]));
    if (this.pendingLinks.size && !this.linkTimer) {
      this.linkTimer = setTimeout(() => this.restyleLinks(), LINK_RESTYLE_MS);
    }
  }

  restyleLinks() {
    this.linkTimer = 0;
    let added = false;
    for (const key of this.pendingLinks) {
      let rec = this.links.get(key);
      const l = this.measured.get(key);
      if (!rec && l && this.wanted(key, l)) {
        rec = this.addLink(l[0], l[1]);
        this.linkLayer.append(rec.el);
        this.placeLink(rec);
        const reverse = this.links.get(linkKey(l[1], l[0]));
        if (reverse) this.placeLink(reverse);
        added = true;
      }
      if (rec) this.shadeLink(rec);
    }
    this.pendingLinks.clear();
    if (added) this.noteLinks();
  }

  // What the readings on a link did, for its tooltip and panel.
  linkText(from, to) {
    const f = linkFigures(this.measured.get(linkKey(from, to)));
    const loss = this.loss(from, to);
    let text = `link ${from} → ${to}`;
    if (f && f.success !== null) {
      text += `: hop success ${(100 * f.success).toFixed(1)}% (${f.handed} of ${f.handed + f.lost} readings `
        + `handed over, ${f.lost} lost on it`;
      if (f.died) text += `, ${f.died} died at ${to}`;
      text += ')';
    } else if (f) {
      text += `: ${f.sent} readings sent, none settled yet`;
    } else {
      text += ': no readings yet';
    }
    if (loss !== null) text += `; configured loss ${loss}`;
    return text;
  }

  isMote(id) {
    return Number.isInteger(id) && id >= 0 && id < this.count;
  }

  // --- incremental updates ------------------------------------------------------------------

  updateMotes(state, ids) {
    this.time = state.time || this.time;
    for (const id of ids) if (this.isMote(id)) this.updateMote(state.motes[id]);
    this.ageMarks();
  }

  updateMote(m) {
    const { g, leds } = this.motes[m.id];
    this.noteDeaths(m);
    if (m.state !== undefined) setAttr(g, 'data-state', m.state);
    const parent = m.parent === null || m.parent === undefined ? null : m.parent;
    setAttr(g, 'data-parent', parent === null ? '' : parent);
    if (Array.isArray(m.leds)) leds.forEach((led, i) => setAttr(led, 'data-on', m.leds[i] === true));
    if (parent !== this.parent[m.id]) {
      this.parent[m.id] = parent;
      this.placeTreeEdge(m.id);
    }
  }

  // Readings that died at a mote ring it while that happened within DIES_RECENT_TICKS.
  noteDeaths(m) {
    const rec = this.losses[m.id];
    const notPassedOn = m.not_passed_on || 0, noParent = m.no_parent || 0;
    if (notPassedOn > rec.notPassedOn || noParent > rec.noParent) {
      rec.kind = notPassedOn > rec.notPassedOn ? 'not_passed_on' : 'no_parent';
      rec.at = this.time;
      this.marked.add(m.id);
      setAttr(this.motes[m.id].g, 'data-dies', rec.kind);
    }
    rec.notPassedOn = notPassedOn;
    rec.noParent = noParent;
  }

  ageMarks() {
    for (const id of this.marked) {
      if (this.time - this.losses[id].at <= DIES_RECENT_TICKS) continue;
      this.marked.delete(id);
      setAttr(this.motes[id].g, 'data-dies', '');
    }
  }

  lossText(id) {
    const rec = this.losses && this.losses[id];
    if (!rec || !(rec.notPassedOn || rec.noParent)) return '';
    const parts = [];
    if (rec.notPassedOn) parts.push(`${rec.notPassedOn} readings taken and not passed on (queue full or not forwarding)`);
    if (rec.noParent) parts.push(`${rec.noParent} broadcast for want of a parent`);
    return ` · died here: ${parts.join(', ')}`;
  }

  // The link command changes one directed link, or adds it.
  setLinkLoss(from, to, loss) {
    if (!this.isMote(from) || !this.isMote(to) || from === to) return;
    this.configured.set(linkKey(from, to), loss);
    let rec = this.links.get(linkKey(from, to));
    if (rec) {
      this.shadeLink(rec);
      return;
    }
    rec = this.addLink(from, to);
    this.linkLayer.append(rec.el);
    this.shadeLink(rec);
    this.placeLink(rec);
    const reverse = this.links.get(linkKey(to, from));
    if (reverse) this.placeLink(reverse);
    this.markSelection();
  }

  linkLoss(from, to) {
    return this.loss(from, to);
  }

  // --- packets and drops, on the canvas ---------------------------------------------------------

  // Packets sent: each on its way for PACKET_MS; a sender with one on its way sends no other
  // meanwhile, as far as the drawing goes.
  flash(list) {
    const now = performance.now();
    let changed = false;
    for (const f of list) {
      if (!this.isMote(f.mote) || this.packets.length >= MAX_PACKETS) continue;
      const serial = f.kind === 'serial';
      const key = `${serial ? 's' : 'r'}${f.mote}`;
      if (this.sending.has(key)) continue;
      const to = !serial && this.isMote(f.to) && f.to !== f.mote ? f.to : null;
      this.sending.add(key);
      this.packets.push({ key, from: f.mote, to, serial, start: now, ms: serial ? SERIAL_MS : PACKET_MS });
      changed = true;
    }
    if (changed) {
      this.markPackets();
      this.animate();
    }
  }

  // Readings lost: a cross at the link (lost on it), a pulse around the mote (died there).
  drop(list) {
    const now = performance.now();
    let changed = false;
    for (const d of list) {
      const onMote = d.kind !== 'link';
      const at = d.kind === 'no_parent' ? d.from : d.to;
      if (!this.isMote(d.from) || !this.isMote(at) || (!onMote && !this.isMote(d.to))) continue;
      // One mark at a time at a mote: the newest.
      if (onMote) this.drops = this.drops.filter((x) => !(x.onMote && x.at === at));
      if (this.drops.length >= MAX_DROPS) this.drops.shift();
      this.drops.push({ from: d.from, to: d.to, at, onMote, kind: d.kind, start: now });
      changed = true;
    }
    if (changed) {
      this.markDrops();
      this.animate();
    }
  }

  // What moves now, for whoever reads the drawing: "3>2" a packet to a mote, "3>*" a broadcast,
  // "0>serial"; drops as "from>to:kind".
  markPackets() {
    this.fx.dataset.packets = this.packets.map((p) => `${p.from}>${p.serial ? 'serial' : p.to === null ? '*' : p.to}`)
      .join(' ');
  }

  markDrops() {
    this.fx.dataset.drops = this.drops.map((d) => `${d.from}>${d.to}:${d.kind}`).join(' ');
  }

  animate() {
    if (!this.fxFrame) this.fxFrame = requestAnimationFrame(() => this.step());
  }

  step() {
    this.fxFrame = 0;
    const now = performance.now();
    const packets = this.packets.length, drops = this.drops.length;
    this.packets = this.packets.filter((p) => {
      const on = now - p.start < p.ms;
      if (!on) this.sending.delete(p.key);
      return on;
    });
    this.drops = this.drops.filter((d) => now - d.start < DROP_MS);
    if (this.packets.length !== packets) this.markPackets();
    if (this.drops.length !== drops) this.markDrops();
    this.drawFx(now);
    if (this.packets.length || this.drops.length) this.animate();
  }

  drawFx(now = performance.now()) {
    const c = this.fxContext;
    const ratio = this.fx.width / Math.max(1, this.stage.clientWidth);
    c.setTransform(1, 0, 0, 1, 0, 0);
    c.clearRect(0, 0, this.fx.width, this.fx.height);
    if (!this.count) return;
    const { tx, ty, s } = this.view;
    c.setTransform(ratio * s, 0, 0, ratio * s, ratio * tx, ratio * ty);
    // Sizes in screen pixels, whatever the zoom.
    const px = 1 / s;
    for (const p of this.packets) {
      const t = Math.min(1, (now - p.start) / p.ms);
      const x0 = this.x[p.from], y0 = this.y[p.from];
      c.globalAlpha = t < 0.8 ? 1 : (1 - t) / 0.2;
      if (p.serial) {
        const r = MOTE_RADIUS + 5;
        c.strokeStyle = '#0f9d8a';
        c.lineWidth = 3;
        c.strokeRect(x0 - r, y0 - r, 2 * r, 2 * r);
      } else if (p.to === null) {
        c.strokeStyle = '#f0502a';
        c.lineWidth = Math.max(2 * px, 1.5);
        c.beginPath();
        c.arc(x0, y0, MOTE_RADIUS + t * 2.5 * MOTE_RADIUS, 0, 2 * Math.PI);
        c.stroke();
      } else {
        const x = x0 + (this.x[p.to] - x0) * t, y = y0 + (this.y[p.to] - y0) * t;
        c.fillStyle = '#f0502a';
        c.beginPath();
        c.arc(x, y, Math.max(4.5 * px, 3.5), 0, 2 * Math.PI);
        c.fill();
        p.drawn = { x, y };
      }
    }
    c.strokeStyle = '#d0021b';
    for (const d of this.drops) {
      c.globalAlpha = 1 - (now - d.start) / DROP_MS;
      let x, y;
      if (d.onMote) {
        x = this.x[d.at]; y = this.y[d.at];
        // A pulse around the mote, clear of its number.
        c.lineWidth = 5;
        c.beginPath();
        c.arc(x, y, MOTE_RADIUS + 8, 0, 2 * Math.PI);
        c.stroke();
      } else {
        // Two thirds of the way to the next hop: on the sender's half of a two-way pair.
        x = this.x[d.from] + (this.x[d.to] - this.x[d.from]) * 0.4;
        y = this.y[d.from] + (this.y[d.to] - this.y[d.from]) * 0.4;
        const r = Math.max(6 * px, 5);
        c.lineWidth = Math.max(3 * px, 2);
        c.beginPath();
        c.moveTo(x - r, y - r); c.lineTo(x + r, y + r);
        c.moveTo(x + r, y - r); c.lineTo(x - r, y + r);
        c.stroke();
      }
      d.drawn = { x, y };
    }
    c.globalAlpha = 1;
  }

  // Where a packet or drop was last drawn, in stage pixels (for whoever checks the drawing).
  drawnAt(world) {
    const { tx, ty, s } = this.view;
    return { x: tx + s * world.x, y: ty + s * world.y };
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

  // Only the elements that were or are selected change.
  markSelection() {
    for (const el of this.svg.querySelectorAll('.mote.selected')) {
      if (Number(el.dataset.mote) !== this.selectedMote) el.classList.remove('selected');
    }
    if (this.isMote(this.selectedMote)) this.motes[this.selectedMote].g.classList.add('selected');
    for (const el of this.linkLayer.querySelectorAll('.link.selected')) {
      if (linkKey(el.dataset.from, el.dataset.to) !== this.selectedLink) el.classList.remove('selected');
    }
    const rec = this.selectedLink && this.links.get(this.selectedLink);
    if (rec) rec.el.classList.add('selected');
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
    const labels = this.spacing * s >= LABEL_MIN_PX;
    if (labels !== this.labelsShown) {
      this.labelsShown = labels;
      this.svg.classList.toggle('no-labels', !labels);
    }
    this.drawFx();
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
      this.handlers.hover(this.handlers.describeMote(id) + this.lossText(id), e.clientX, e.clientY, id);
    } else if (linkEl) {
      const from = Number(linkEl.dataset.from), to = Number(linkEl.dataset.to);
      this.handlers.hover(`${this.linkText(from, to)} (click to edit)`, e.clientX, e.clientY);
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

// The median distance from a mote to its nearest neighbour, in drawing units: what decides
// whether labels fit. A sample of motes is enough in a large network.
function typicalSpacing(x, y, count) {
  if (count < 2) return Infinity;
  const step = Math.max(1, Math.floor(count / 200));
  const nearest = [];
  for (let i = 0; i < count; i += step) {
    let best = Infinity;
    for (let j = 0; j < count; j++) {
      if (j !== i) best = Math.min(best, Math.hypot(x[i] - x[j], y[i] - y[j]));
    }
    nearest.push(best);
  }
  nearest.sort((a, b) => a - b);
  return nearest[Math.floor(nearest.length / 2)];
}
