// The side panels for one selected mote and one selected directed link.

import { el, formatTicks, setText, show } from './util.js';

const WATCHED_VARS = [
  'QuorlM$timer_rate', 'QuorlM$sleeping', 'QuorlM$focused', 'MultiHopLEPSM$gbCurrentHopCount',
];
const VAR_POLL_MS = 1000;
// Mote 0's parent: its serial port.
const SERIAL_PORT = 126;
// After the user sets the slider, state messages may still carry the old value for a moment;
// the slider is left alone that long.
const SLIDER_HOLD_MS = 1500;

const $ = (id) => document.getElementById(id);

// The variables a node image does not have: the simulator resolves no such name. Their rows are
// hidden, so that the panel shows what the image running has and says nothing of the rest.
function unknownVariable(reply) {
  return !reply.ok && typeof reply.error === 'string' && reply.error.startsWith('no variable is named');
}

// The value of one `var` reply: the number when the bridge decoded one, else the bytes in hex.
function varText(reply) {
  if (!reply.ok) return `error: ${reply.error}`;
  if (reply.value !== null && reply.value !== undefined) return String(reply.value);
  return (reply.bytes || []).map((b) => b.toString(16).padStart(2, '0')).join(' ');
}

export class MotePanel {
  // send(command) shows the reply on the message line; query(command) returns it quietly.
  constructor({ send, query, onClose }) {
    this.root = $('mote-panel');
    this.send = send;
    this.query = query;
    this.id = null;
    this.live = true;
    this.sliderHeldUntil = 0;
    this.sliderDragging = false;
    this.polling = false;
    this.buildVarRows();
    this.bind(onClose);
    setInterval(() => this.pollVars(), VAR_POLL_MS);
  }

  buildVarRows() {
    this.varCells = new Map();
    const rows = WATCHED_VARS.map((name) => {
      const value = el('span', { class: 'var-value', 'data-var': name }, '—');
      this.varCells.set(name, value);
      const row = el('div', { class: 'var-row', 'data-var-row': name });
      row.append(el('span', { class: 'var-name' }, name), value);
      return row;
    });
    $('mp-vars').replaceChildren(...rows);
  }

  bind(onClose) {
    const slider = $('mp-light-slider');
    slider.addEventListener('pointerdown', () => { this.sliderDragging = true; });
    slider.addEventListener('pointerup', () => { this.sliderDragging = false; });
    slider.addEventListener('input', () => setText($('mp-light-preview'), slider.value));
    slider.addEventListener('change', () => {
      this.sliderDragging = false;
      this.sliderHeldUntil = Date.now() + SLIDER_HOLD_MS;
      this.send({ command: 'light', mote: this.id, value: Number(slider.value) });
    });
    $('mp-light-random').addEventListener('click', () => this.send({ command: 'light', mote: this.id, value: 'random' }));
    $('mp-onoff').addEventListener('click', () => {
      const off = this.mote && this.mote.state === 'off';
      this.send({ command: off ? 'on' : 'off', mote: this.id });
    });
    $('mp-focus').addEventListener('click', () => this.send({ command: 'focus', mote: this.id }));
    $('mp-close').addEventListener('click', onClose);
  }

  show(id, state) {
    if (id !== this.id) {
      for (const cell of this.varCells.values()) setText(cell, '—');
      this.sliderHeldUntil = 0;
    }
    this.id = id;
    this.root.hidden = id === null;
    this.root.dataset.mote = id === null ? '' : String(id);
    if (id !== null) {
      this.update(state);
      this.pollVars();
    }
  }

  setLive(live) {
    this.live = live;
    for (const e of this.root.querySelectorAll('[data-live-only]')) e.disabled = !live;
    $('mp-vars-note').hidden = live;
  }

  update(state) {
    if (this.id === null) return;
    const m = state.motes[this.id];
    this.mote = m;
    if (!m) return;
    setText($('mp-title'), `Mote ${m.id}`);
    setText($('mp-state'), show(m.state));
    this.root.dataset.state = m.state || '';
    setText($('mp-parent'), show(m.parent));
    setText($('mp-parent-note'), m.id === 0 && m.parent === SERIAL_PORT ? 'serial port' : '');
    setText($('mp-hops'), show(m.hops));
    setText($('mp-sent'), show(m.sent));
    setText($('mp-delivered'), show(m.delivered));
    setText($('mp-last-reading'), show(m.last_reading));
    setText($('mp-last-reading-time'),
      m.last_reading_time === null || m.last_reading_time === undefined ? '' : `at ${formatTicks(m.last_reading_time)}`);
    const fixed = m.light_fixed !== null && m.light_fixed !== undefined;
    setText($('mp-light'), show(m.light));
    setText($('mp-light-mode'), fixed ? `fixed at ${m.light_fixed}` : 'random');
    this.updateSlider(fixed ? m.light_fixed : m.light);
    setText($('mp-onoff'), m.state === 'off' ? 'Turn on' : 'Turn off');
  }

  updateSlider(value) {
    if (this.sliderDragging || Date.now() < this.sliderHeldUntil || value === null || value === undefined) return;
    const slider = $('mp-light-slider');
    if (slider.value !== String(value)) slider.value = String(value);
    setText($('mp-light-preview'), slider.value);
  }

  // One round of `var` queries at a time; a slow simulator delays the next round instead of
  // piling up requests.
  async pollVars() {
    if (this.id === null || !this.live || this.polling) return;
    this.polling = true;
    const id = this.id;
    try {
      const replies = await Promise.all(WATCHED_VARS.map((name) => this.query({ command: 'var', mote: id, name })));
      if (id !== this.id) return;
      WATCHED_VARS.forEach((name, i) => {
        const cell = this.varCells.get(name);
        cell.parentElement.hidden = unknownVariable(replies[i]);
        setText(cell, varText(replies[i]));
      });
    } finally {
      this.polling = false;
    }
  }
}

export class LinkPanel {
  // lossOf(from, to) gives the current loss of a directed link or null; select(from, to) selects
  // one; say(text, isError) puts a text on the message line.
  constructor({ send, say, lossOf, select, onClose }) {
    this.root = $('link-panel');
    this.lossOf = lossOf;
    this.from = null;
    this.to = null;
    $('link-loss-apply').addEventListener('click', () => {
      const loss = Number($('link-loss-input').value);
      if ($('link-loss-input').value.trim() === '' || !(loss >= 0 && loss <= 1)) {
        say('The loss must be a number from 0 to 1.', true);
        return;
      }
      send({ command: 'link', from: this.from, to: this.to, loss });
    });
    $('link-loss-input').addEventListener('keydown', (e) => { if (e.key === 'Enter') $('link-loss-apply').click(); });
    $('link-reverse').addEventListener('click', () => select(this.to, this.from));
    $('link-close').addEventListener('click', onClose);
  }

  show(from, to) {
    this.from = from;
    this.to = to;
    this.root.hidden = from === null;
    this.root.dataset.from = from === null ? '' : String(from);
    this.root.dataset.to = to === null ? '' : String(to);
    if (from === null) return;
    setText($('link-title'), `Link ${from} → ${to}`);
    const loss = this.lossOf(from, to);
    $('link-loss-input').value = loss === null ? '' : String(loss);
    this.refresh();
  }

  // The shown losses of both directions, after the link command changed one.
  refresh() {
    if (this.from === null) return;
    setText($('link-loss'), show(this.lossOf(this.from, this.to)));
    const reverse = this.lossOf(this.to, this.from);
    setText($('link-reverse-text'), `${this.to} → ${this.from}: ${reverse === null ? 'no link' : `loss ${reverse}`}`);
  }

  setLive(live) {
    for (const e of this.root.querySelectorAll('[data-live-only]')) e.disabled = !live;
  }
}
