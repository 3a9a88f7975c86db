// The page of `lumetra serve`: receives the bridge's state stream, merges it, and redraws what
// changed once per animation frame.

import { postCommand } from './api.js';
import { Controls, FindMote, RUN_OVER_TEXTS, runControllable } from './controls.js';
import { DeliveryView } from './delivery.js';
import { LogView } from './log.js';
import { NetworkView } from './network.js';
import { LinkPanel, MotePanel } from './panels.js';
import { applyMessage, noChanges } from './state.js';
import { setText, show } from './util.js';

const $ = (id) => document.getElementById(id);

let state = null;
let changes = noChanges();
let frameRequested = false;
let fetchingFull = false;
let shownControllable = null;
let selectedMote = null;
let selectedLink = null;

window.varnel = { get state() { return state; }, get network() { return network; } };

// --- commands and the message line ------------------------------------------------------------

function say(text, isError) {
  const line = $('message');
  setText(line, text);
  line.classList.toggle('error', Boolean(isError));
}

async function send(command) {
  const reply = await postCommand(command);
  say(reply.ok ? reply.message || `${command.command}: done` : reply.error, !reply.ok);
  if (reply.ok && command.command === 'link') linkChanged(command.from, command.to, command.loss);
  return reply;
}

// The topology comes only with full states, so a changed link is recorded here.
function linkChanged(from, to, loss) {
  if (!state) return;
  state.topology = state.topology || [];
  const known = state.topology.find(([f, t]) => f === from && t === to);
  if (known) known[2] = loss;
  else state.topology.push([from, to, loss]);
  network.setLinkLoss(from, to, loss);
  linkPanel.refresh();
}

// --- selection ------------------------------------------------------------------------------

function chooseMote(id) {
  selectedMote = id;
  network.chooseMote(id);
  motePanel.show(id, state);
  controls.updateSelection(id);
}

function selectLink(from, to) {
  selectedLink = from === null ? null : { from, to };
  network.selectLink(from, to);
  linkPanel.show(from, to);
}

function describeMote(id) {
  const m = state && state.motes[id];
  if (!m) return `mote ${id}`;
  return `mote ${id} · ${show(m.state)} · parent ${show(m.parent)} · hops ${show(m.hops)} · delivered ${show(m.delivered)}`;
}

// The mote under the pointer, whose tip is kept current as its state changes.
let tipMote = null;

function showTip(text, x, y, mote = null) {
  const tip = $('tip');
  tipMote = text ? mote : null;
  tip.hidden = !text;
  if (!text) return;
  setText(tip, text);
  tip.style.left = `${x + 14}px`;
  tip.style.top = `${y + 14}px`;
}

function showNetworkNote(text) {
  setText($('net-note'), text);
  $('net-note').hidden = !text;
}

const EMPTY_TEXTS = {
  waiting: 'Waiting for the simulator to start…',
  lost: 'The connection to the simulator failed.',
  ended: 'The simulation has ended.',
  died: RUN_OVER_TEXTS.died,
};

// Shown over the drawing while it has no motes.
function showEmptyNote() {
  const empty = !state.motes.length;
  $('net-empty').hidden = !empty;
  if (empty) setText($('net-empty'), EMPTY_TEXTS[state.status] || 'No motes.');
}

// --- the views ------------------------------------------------------------------------------

const network = new NetworkView($('network'), {
  chooseMote, selectLink, hover: showTip, note: showNetworkNote, describeMote,
});
const motePanel = new MotePanel({ send, query: postCommand, onClose: () => chooseMote(null) });
const linkPanel = new LinkPanel({
  send, say, lossOf: (f, t) => network.linkLoss(f, t), select: selectLink, onClose: () => selectLink(null),
});
const controls = new Controls({ send, say, selectedMote: () => selectedMote });
const log = new LogView(() => (state ? state.log : []));
const delivery = new DeliveryView($('delivery'), { select: (id) => chooseMote(id) });
$('fit').addEventListener('click', () => network.fit());
new FindMote({
  find: (id) => { chooseMote(id); network.centre(id); },
  count: () => (state ? state.motes.length : 0),
});

// --- redrawing --------------------------------------------------------------------------------

function requestRender() {
  if (frameRequested) return;
  frameRequested = true;
  requestAnimationFrame(render);
}

function render() {
  frameRequested = false;
  if (!state) return;
  const c = changes;
  changes = noChanges();
  if (c.full) renderFull();
  else renderDelta(c);
  showEmptyNote();
  if (tipMote !== null) setText($('tip'), describeMote(tipMote));
  // Panels of a replay, or of a run that is over, only show.
  const controllable = runControllable(state);
  if (controllable !== shownControllable) {
    shownControllable = controllable;
    motePanel.setLive(controllable);
    linkPanel.setLive(controllable);
  }
}

function renderFull() {
  network.rebuild(state);
  if (selectedMote !== null && !state.motes[selectedMote]) selectedMote = null;
  chooseMote(selectedMote);
  if (selectedLink) selectLink(selectedLink.from, selectedLink.to);
  network.flash(state.flashes);
  network.updateLinks(state, null);
  controls.update(state);
  log.reset();
  log.showDropped(state.log_dropped_total);
  delivery.update(state);
  document.body.dataset.ready = 'true';
}

function renderDelta(c) {
  network.updateMotes(state, c.motes);
  network.flash(c.flashes);
  network.updateLinks(state, c.links);
  network.drop(c.drops);
  if (selectedMote !== null && c.motes.has(selectedMote)) motePanel.update(state);
  controls.update(state);
  log.append(c.log);
  log.showDropped(state.log_dropped_total);
  if (c.delivery) delivery.update(state);
}

// --- the stream -------------------------------------------------------------------------------

function receive(msg) {
  state = applyMessage(state, msg, changes);
  if (changes.needsFull) {
    changes.needsFull = false;
    fetchFull();
  }
  requestRender();
}

// A delta that brings new motes (the simulator started after the page connected) lacks the
// topology and positions: the full state is fetched once more.
async function fetchFull() {
  if (fetchingFull) return;
  fetchingFull = true;
  try {
    const response = await fetch('api/state');
    if (response.ok) receive(await response.json());
  } catch (e) {
    console.warn('lumetra: could not fetch the full state', e);
  } finally {
    fetchingFull = false;
  }
}

// The line about the connection to the bridge: empty while the stream runs.
function showConnection(text) {
  const note = $('connection');
  note.hidden = !text;
  setText(note, text);
}

const RECONNECTING = 'No connection to the bridge; reconnecting…';

// One Server-Sent Events message (its lines without the blank line that ends it).
function receiveBlock(block) {
  let event = 'message';
  const data = [];
  for (const line of block.split('\n')) {
    if (line.startsWith('event:')) event = line.slice(6).trim();
    else if (line.startsWith('data:')) data.push(line.slice(5).replace(/^ /, ''));
  }
  if (event !== 'state' || !data.length) return;
  let msg;
  try {
    msg = JSON.parse(data.join('\n'));
  } catch (err) {
    console.warn('lumetra: unreadable state message', err);
    return;
  }
  receive(msg);
}

async function readStream(body) {
  const reader = body.pipeThrough(new TextDecoderStream()).getReader();
  let buffer = '';
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return;
    buffer += value.replace(/\r\n?/g, '\n');
    for (let end = buffer.indexOf('\n\n'); end >= 0; end = buffer.indexOf('\n\n')) {
      receiveBlock(buffer.slice(0, end));
      buffer = buffer.slice(end + 2);
    }
  }
}

// The stream of states, read with fetch rather than EventSource so that a refusal shows its
// reason: more browsers than the bridge serves, or a page opened without the bridge's token.
async function connect() {
  for (;;) {
    let wait = 1000;
    try {
      const response = await fetch('api/stream', { cache: 'no-store' });
      if (response.ok) {
        showConnection('');
        await readStream(response.body);
        showConnection(RECONNECTING);
      } else {
        let reason = `the bridge answered ${response.status}`;
        try {
          const reply = await response.json();
          if (reply && reply.error) reason = reply.error;
        } catch {
          // Not JSON: the status says enough.
        }
        showConnection(`The bridge does not send this page its updates: ${reason}.`);
        // Without the token no retry helps; a free stream may come.
        if (response.status === 401 || response.status === 403) return;
        wait = 5000;
      }
    } catch {
      showConnection(RECONNECTING);
    }
    await new Promise((resolve) => { setTimeout(resolve, wait); });
  }
}

connect();
