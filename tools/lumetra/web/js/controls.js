// The header: simulation time and status, the live controls (pause, step, rate limit, flooded
// application commands) and, in replay mode, the replay bar.

import { formatTicks, setAttr, setText, show } from './util.js';

const SPEEDS = [0.1, 1, 10, 100, 1000, 10000, 100000];
const TICKS_PER_SECOND = 4000000;
// The simulator's rate limit that means none (-l=inf): the largest rate in thousandths.
const NO_LIMIT = 4294967.295;
// The measured speed covers this much wall time, and is shown once it spans at least
// SPEED_MIN_MS; without updates for SPEED_STALE_MS the simulation stands.
const SPEED_WINDOW_MS = 3000;
const SPEED_MIN_MS = 500;
const SPEED_STALE_MS = 2000;

// A rate limit as the page says it: "10×", "no limit", "unknown".
export function rateText(rate) {
  if (rate === null || rate === undefined) return 'unknown';
  return rate >= NO_LIMIT ? 'no limit' : `${rate}×`;
}

// "9.97×" for simulated seconds per wall second, with three significant digits.
export function speedText(factor) {
  if (factor === 0) return '0×';
  const digits = factor >= 100 ? 0 : factor >= 10 ? 1 : factor >= 1 ? 2 : 3;
  return `${factor.toLocaleString('en-US', { minimumFractionDigits: digits, maximumFractionDigits: digits })}×`;
}

// The speed the run actually goes at, from the simulation time and event count of the updates
// over the last few seconds of wall time.
export class SpeedMeter {
  constructor() { this.samples = []; }

  reset() { this.samples = []; }

  // One update's simulation time (ticks) and events, at wall time `now` (ms).
  add(now, time, events) {
    const last = this.samples[this.samples.length - 1];
    if (last && (time < last.time || events < last.events)) this.samples = [];  // a new run, a seek back
    this.samples.push({ now, time, events });
    while (this.samples.length > 2 && now - this.samples[1].now >= SPEED_WINDOW_MS) this.samples.shift();
  }

  // { factor, events } per wall second, or null while too little is known.
  measure(now) {
    const n = this.samples.length;
    if (n < 2) return null;
    const first = this.samples[0], last = this.samples[n - 1];
    if (now - last.now > SPEED_STALE_MS) return { factor: 0, events: 0 };
    const span = last.now - first.now;
    if (span < SPEED_MIN_MS) return null;
    return {
      factor: (last.time - first.time) / TICKS_PER_SECOND / (span / 1000),
      events: (last.events - first.events) / (span / 1000),
    };
  }
}

// A live run that is over, and what the page says about it; it offers no run control for it.
export const RUN_OVER_TEXTS = {
  ended: 'The run has ended.',
  died: 'The simulator stopped without ending its run (killed or crashed).',
};

// True when the page may send commands for the run it shows.
export function runControllable(state) {
  return state.mode !== 'replay' && !(state.status in RUN_OVER_TEXTS);
}

const $ = (id) => document.getElementById(id);

export class Controls {
  // send(command) posts a command and shows its reply; say(text, isError) shows a local error;
  // selectedMote() is the mote the focus command names.
  constructor({ send, say, selectedMote }) {
    this.send = send;
    this.say = say;
    this.selectedMote = selectedMote;
    this.shownRate = undefined;
    this.sliderDragging = false;
    this.speed = new SpeedMeter();
    this.state = null;
    this.bindLive();
    this.bindReplay();
    // Keeps the speed current when no update comes (a paused or stalled run).
    setInterval(() => { if (this.state) this.showSpeed(this.state); }, 1000);
  }

  bindLive() {
    // make() returns the command to send, or null after saying why there is none.
    const on = (id, make) => $(id).addEventListener('click', () => {
      const command = make();
      if (command) this.send(command);
    });
    on('pause', () => ({ command: 'pause' }));
    on('resume', () => ({ command: 'resume' }));
    on('step', () => ({ command: 'step' }));
    on('rate-apply', () => {
      const rate = Number($('rate-input').value);
      if (rate > 0 && Number.isFinite(rate)) return { command: 'rate', rate };
      this.say('The rate limit must be a number above 0.', true);
      return null;
    });
    on('cmd-sleep', () => ({ command: 'sleep' }));
    on('cmd-wakeup', () => ({ command: 'wakeup' }));
    on('cmd-setrate', () => {
      const ticks = Number($('setrate-input').value);
      if (Number.isInteger(ticks) && ticks > 0) return { command: 'setrate', ticks };
      this.say('The sampling rate must be a whole number of timer ticks above 0.', true);
      return null;
    });
    on('cmd-focus', () => {
      const mote = this.selectedMote();
      if (mote !== null) return { command: 'focus', mote };
      this.say('Select a mote to focus on first.', true);
      return null;
    });
    on('cmd-unfocus', () => ({ command: 'unfocus' }));
    for (const [input, button] of [['rate-input', 'rate-apply'], ['setrate-input', 'cmd-setrate']]) {
      $(input).addEventListener('keydown', (e) => { if (e.key === 'Enter') $(button).click(); });
    }
  }

  bindReplay() {
    const slider = $('replay-slider');
    const speed = $('replay-speed');
    for (const s of SPEEDS) speed.append(new Option(`${s}×`, String(s)));
    slider.addEventListener('pointerdown', () => { this.sliderDragging = true; });
    slider.addEventListener('pointerup', () => { this.sliderDragging = false; });
    slider.addEventListener('input', () => setText($('replay-at'), formatTicks(slider.value)));
    slider.addEventListener('change', () => {
      this.sliderDragging = false;
      this.send({ command: 'seek', time: Number(slider.value) });
    });
    $('replay-play').addEventListener('click', () => this.send({ command: 'play' }));
    $('replay-pause').addEventListener('click', () => this.send({ command: 'pause' }));
    $('replay-step').addEventListener('click', () => this.send({ command: 'step' }));
    speed.addEventListener('change', () => this.send({ command: 'speed', speed: Number(speed.value) }));
  }

  update(state) {
    const time = $('sim-time');
    setText(time, state.time_text || formatTicks(state.time));
    setAttr(time, 'data-ticks', state.time ?? 0);
    const status = $('status');
    setText(status, state.status);
    setAttr(status, 'data-status', state.status);
    setText($('motes-count'), state.motes_count ?? 0);
    setText($('radio'), show(state.radio));
    setText($('events'), show(state.events));
    if (state !== this.state) this.speed.reset();  // a full state: maybe another run
    this.state = state;
    this.speed.add(performance.now(), Number(state.time) || 0, Number(state.events) || 0);
    this.showSpeed(state);
    const live = state.mode !== 'replay';
    if (state.mode !== this.mode) {
      this.mode = state.mode;
      document.body.dataset.mode = live ? 'live' : 'replay';
      $('replay').hidden = live;
    }
    const over = live ? RUN_OVER_TEXTS[state.status] : undefined;
    if ($('live-controls').hidden !== (!live || Boolean(over))) $('live-controls').hidden = !live || Boolean(over);
    const note = $('run-note');
    if (note.hidden !== !over) note.hidden = !over;
    setText(note, over || '');
    if (live) this.updateLive(state);
    else if (state.replay) this.updateReplay(state);
  }

  // "9.97× · 12,345 events/s" while the run goes; "—" for a run that is over.
  showSpeed(state) {
    const e = $('speed');
    const over = state.mode !== 'replay' && state.status in RUN_OVER_TEXTS;
    const m = over ? null : this.speed.measure(performance.now());
    setText(e, m ? `${speedText(m.factor)} · ${Math.round(m.events).toLocaleString('en-US')} events/s` : '—');
    setAttr(e, 'data-factor', m ? m.factor : '');
    setAttr(e, 'data-events-per-s', m ? m.events : '');
  }

  // The rate input shows the simulator's rate limit until the user edits it.
  updateLive(state) {
    setText($('rate-now'), rateText(state.rate));
    const input = $('rate-input');
    if (state.rate !== this.shownRate && document.activeElement !== input) {
      this.shownRate = state.rate;
      const none = state.rate !== null && state.rate !== undefined && state.rate >= NO_LIMIT;
      input.placeholder = none ? 'no limit' : '';
      if (state.rate !== null && state.rate !== undefined) input.value = none ? '' : String(state.rate);
    }
    $('pause').classList.toggle('active', state.status === 'paused');
    $('resume').classList.toggle('active', state.status === 'running');
  }

  updateReplay(state) {
    const { start, end, speed, playing } = state.replay;
    const slider = $('replay-slider');
    setAttr(slider, 'min', start);
    setAttr(slider, 'max', end);
    if (!this.sliderDragging) {
      const value = String(Math.min(Math.max(state.time, start), end));
      if (slider.value !== value) slider.value = value;
      setText($('replay-at'), state.time_text || formatTicks(state.time));
    }
    setText($('replay-start'), formatTicks(start));
    setText($('replay-end'), formatTicks(end));
    const select = $('replay-speed');
    const value = String(speed);
    if (![...select.options].some((o) => o.value === value)) select.append(new Option(`${speed}×`, value));
    if (document.activeElement !== select && select.value !== value) select.value = value;
    $('replay-play').classList.toggle('active', playing === true);
    $('replay-pause').classList.toggle('active', playing !== true);
  }

  updateSelection(mote) {
    $('cmd-focus').title = mote === null ? 'Select a mote first' : `Focus on mote ${mote}`;
    setText($('cmd-focus'), mote === null ? 'Focus' : `Focus ${mote}`);
  }
}

// Finds a mote by its number: find(id) centres and selects it; count() is the number of motes.
export class FindMote {
  constructor({ find, count }) {
    const input = $('find-mote');
    const note = $('find-note');
    const say = (text) => {
      note.hidden = !text;
      setText(note, text);
      input.classList.toggle('invalid', Boolean(text));
    };
    input.addEventListener('input', () => say(''));
    $('find-form').addEventListener('submit', (e) => {
      e.preventDefault();
      const text = input.value.trim();
      const n = count();
      if (!/^\d+$/.test(text)) {
        say(text ? `"${text}" is not a mote number` : 'Type a mote number');
      } else if (!n) {
        say('No motes yet');
      } else if (Number(text) >= n) {
        say(`No mote ${Number(text)}: the motes are 0 to ${n - 1}`);
      } else {
        say('');
        find(Number(text));
      }
    });
  }
}
