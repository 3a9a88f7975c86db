// Small helpers shared by the page's modules: time text and element creation.

const TICKS_PER_SECOND = 4000000;
const SVG_NS = 'http://www.w3.org/2000/svg';

// Simulation time as the simulator prints it: hours:minutes:seconds.hundred-millionths
// (units of 10 ns, one tick is 25 of them).
export function formatTicks(ticks) {
  const t = Math.max(0, Math.trunc(Number(ticks) || 0));
  const seconds = Math.floor(t / TICKS_PER_SECOND);
  const fraction = String((t % TICKS_PER_SECOND) * 25).padStart(8, '0');
  const minutes = Math.floor(seconds / 60);
  return `${Math.floor(minutes / 60)}:${minutes % 60}:${seconds % 60}.${fraction}`;
}

// Creates an HTML element; `text` is set as text, never parsed as markup.
export function el(tag, attrs = {}, text) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
  if (text !== undefined) e.textContent = text;
  return e;
}

export function svgEl(tag, attrs = {}) {
  const e = document.createElementNS(SVG_NS, tag);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
  return e;
}

// Sets an attribute only when it changes; most deltas leave most attributes as they are.
export function setAttr(e, name, value) {
  const v = String(value);
  if (e.getAttribute(name) !== v) e.setAttribute(name, v);
}

export function setText(e, value) {
  const v = String(value);
  if (e.textContent !== v) e.textContent = v;
}

// A value that may be null or absent, for display.
export function show(v) {
  return v === null || v === undefined ? '—' : String(v);
}
