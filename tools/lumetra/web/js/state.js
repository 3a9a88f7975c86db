// Merging the bridge's state messages (one full message, then deltas) into one state object,
// and collecting what changed so that the page redraws only that.

// Log entries kept in memory; the log view shows at most its own, smaller number of them.
const LOG_KEEP = 10000;

const SCALARS = ['mode', 'status', 'time', 'time_text', 'events', 'motes_count', 'radio', 'rate'];

// What changed since the last redraw. A full message makes everything change.
export function noChanges() {
  return { full: false, motes: new Set(), log: [], flashes: [], delivery: false, needsFull: false, links: [], drops: [] };
}

// Applies `msg` to `state` and records the changes in `changes`; returns the (possibly new) state.
// A full message replaces the state. Deltas before the first full message carry nothing to merge
// into and are dropped.
export function applyMessage(state, msg, changes) {
  if (msg.full) {
    changes.full = true;
    return fromFull(msg);
  }
  if (!state) return state;
  for (const key of SCALARS) {
    if (key in msg) {
      if (key === 'motes_count' && msg.motes_count !== state.motes_count) changes.needsFull = true;
      state[key] = msg[key];
    }
  }
  for (const m of msg.motes || []) mergeMote(state, m, changes);
  appendLog(state, msg.log || [], changes);
  state.log_dropped = msg.log_dropped || 0;
  state.log_dropped_total += state.log_dropped;
  state.flashes = msg.flashes || [];
  changes.flashes.push(...state.flashes);
  // While the page is not drawn (a hidden tab), changes pile up: only the newest are worth it.
  if (changes.flashes.length > 400) changes.flashes.splice(0, changes.flashes.length - 400);
  if (msg.delivery) {
    state.delivery = msg.delivery;
    changes.delivery = true;
  }
  for (const l of msg.links || []) {
    state.links.set(`${l[0]}>${l[1]}`, l);
    changes.links.push(l);
  }
  changes.drops.push(...(msg.drops || []));
  if (changes.drops.length > 400) changes.drops.splice(0, changes.drops.length - 400);
  if (msg.replay) state.replay = msg.replay;
  return state;
}

// The readings of every directed link, [from, to, sent, handed over, lost, died at next hop],
// by "from>to".
function linkMap(links) {
  const map = new Map();
  for (const l of links || []) if (Array.isArray(l) && l.length >= 6) map.set(`${l[0]}>${l[1]}`, l);
  return map;
}

function fromFull(msg) {
  const state = {
    ...msg,
    topology: msg.topology || null,
    positions: msg.positions || null,
    motes: (msg.motes || []).map((m) => ({ ...m })),
    log: (msg.log || []).slice(-LOG_KEEP),
    log_dropped: msg.log_dropped || 0,
    flashes: msg.flashes || [],
    delivery: msg.delivery || null,
    replay: msg.replay || null,
    links: linkMap(msg.links),
  };
  state.log_dropped_total = state.log_dropped;
  return state;
}

function mergeMote(state, m, changes) {
  if (!Number.isInteger(m.id) || m.id < 0) return;
  const known = state.motes[m.id];
  if (known) Object.assign(known, m);
  else {
    // A mote beyond the known count: the start-up event arrived in a delta. The page asks for
    // the full state then (for the topology and positions); until it arrives the mote is kept.
    for (let i = state.motes.length; i < m.id; i++) state.motes[i] = { id: i };
    state.motes[m.id] = { ...m };
    changes.needsFull = true;
  }
  changes.motes.add(m.id);
}

// After a reconnect or a fetched full state, entries may come twice: only newer ones are taken.
function appendLog(state, entries, changes) {
  const last = state.log.length ? state.log[state.log.length - 1].seq : -Infinity;
  const fresh = entries.filter((e) => e.seq > last);
  if (!fresh.length) return;
  state.log.push(...fresh);
  // Trimmed in batches, not on every message.
  if (state.log.length > LOG_KEEP + 1000) state.log.splice(0, state.log.length - LOG_KEEP);
  changes.log.push(...fresh);
  if (changes.log.length > LOG_KEEP) changes.log.splice(0, changes.log.length - LOG_KEEP);
}
