// The header: simulation time and status, the live controls (pause, step, rate limit, flooded
// application commands) and, in replay mode, the replay bar.

import { formatTicks, setAttr, setText, show } from './util.js';

const SPEEDS = [0.1, 1, 10, 100, 1000, 10000, 100000];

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
    this.bindLive();
    this.bindReplay();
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

  // The rate input shows the simulator's rate limit until the user edits it.
  updateLive(state) {
    setText($('rate-now'), state.rate === null || state.rate === undefined ? 'unknown' : `${state.rate}×`);
    const input = $('rate-input');
    if (state.rate !== this.shownRate && document.activeElement !== input) {
      this.shownRate = state.rate;
      if (state.rate !== null && state.rate !== undefined) input.value = String(state.rate);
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
