// Where each mote is drawn, in drawing units (y grows downwards, as on screen).
//
// Given positions are used as they are, with y turned upwards (they are mathematical
// coordinates). Without them the motes are laid out from the topology; with neither, on a grid.
// Every layout is then scaled to a density that keeps motes, labels and LEDs readable at any
// count and in any unit of the positions file. All layouts are deterministic: the same input
// gives the same drawing on every page load.
//
// The topology layout has two stages: pivot MDS (multidimensional scaling against the
// shortest-path distances from a few pivot motes) finds the overall shape, then a short
// force-directed pass (Fruchterman-Reingold) evens out the neighbourhoods.

// The typical distance between neighbouring motes, in drawing units.
const SPACING = 70;
// Neighbouring motes are never drawn closer than this on the whole: it leaves room for the
// mote's circle (radius 12) and its LEDs.
const MIN_TYPICAL_DISTANCE = 32;

// Each mote keeps at most this many of its strongest links for the layout; a lossy
// connectivity file may link every mote with every other.
const LAYOUT_NEIGHBOURS = 8;
const PIVOTS = 50;
const POWER_ITERATIONS = 200;
const FORCE_ITERATIONS = 150;

export function placeMotes(count, topology, positions) {
  let xy = null;
  if (validPositions(positions, count)) xy = fromPositions(positions, count);
  if (!xy && topology && topology.length) xy = topologyLayout(count, topology);
  if (!xy) xy = gridLayout(count);
  return normalise(xy, count);
}

function validPositions(positions, count) {
  if (!Array.isArray(positions) || positions.length < count) return false;
  for (let i = 0; i < count; i++) {
    const p = positions[i];
    if (!Array.isArray(p) || !Number.isFinite(p[0]) || !Number.isFinite(p[1])) return false;
  }
  return true;
}

function fromPositions(positions, count) {
  const x = new Float64Array(count), y = new Float64Array(count);
  for (let i = 0; i < count; i++) {
    x[i] = positions[i][0];
    y[i] = -positions[i][1];
  }
  // All motes at one point lay out as if no positions were given.
  for (let i = 1; i < count; i++) if (x[i] !== x[0] || y[i] !== y[0]) return { x, y };
  return null;
}

function gridLayout(count) {
  const cols = Math.max(1, Math.ceil(Math.sqrt(count)));
  const x = new Float64Array(count), y = new Float64Array(count);
  for (let i = 0; i < count; i++) {
    x[i] = (i % cols) * SPACING;
    y[i] = Math.floor(i / cols) * SPACING;
  }
  return { x, y };
}

// --- the links the layout follows ---------------------------------------------------------

// For each mote its strongest few links (the better direction of each pair), each with the
// length it should be drawn at, in spacings. Loss grows steeply with distance, so a link is drawn
// the longer, the lossier it is than the best links of its two motes: with the fourth root of
// that ratio, which puts the diagonals of a grid at about 1.4 sides.
function layoutEdges(count, topology) {
  const pairLoss = new Map();
  for (const [from, to, loss] of topology) {
    if (!(from >= 0 && from < count && to >= 0 && to < count) || from === to) continue;
    const key = from < to ? from * count + to : to * count + from;
    const l = Math.min(Math.max(Number(loss) || 0, 0), 1);
    if (!pairLoss.has(key) || l < pairLoss.get(key)) pairLoss.set(key, l);
  }
  const perMote = Array.from({ length: count }, () => []);
  for (const [key, loss] of pairLoss) {
    if (loss >= 1) continue;
    const a = Math.floor(key / count), b = key % count;
    perMote[a].push([b, loss]);
    perMote[b].push([a, loss]);
  }
  const bestLoss = new Float64Array(count).fill(1);
  perMote.forEach((list, a) => {
    list.sort((p, q) => p[1] - q[1] || p[0] - q[0]);
    list.length = Math.min(list.length, LAYOUT_NEIGHBOURS);
    if (list.length) bestLoss[a] = list[0][1];
  });
  const kept = new Map();
  perMote.forEach((list, a) => {
    for (const [b, loss] of list) {
      const ratio = loss / Math.max(Math.min(bestLoss[a], bestLoss[b]), 1e-6);
      kept.set(a < b ? a * count + b : b * count + a, Math.min(Math.max(ratio, 1), 50) ** 0.25);
    }
  });
  return [...kept].map(([key, length]) => [Math.floor(key / count), key % count, length]);
}

function neighbourLists(count, edges) {
  const adj = Array.from({ length: count }, () => []);
  for (const [a, b, length] of edges) {
    adj[a].push([b, length]);
    adj[b].push([a, length]);
  }
  return adj;
}

// Connected parts of the network, mote 0's first, each listed from its lowest-numbered mote.
// Motes without links belong to none.
function components(count, adj) {
  const seen = new Uint8Array(count);
  const parts = [];
  for (let root = 0; root < count; root++) {
    if (seen[root] || !adj[root].length) continue;
    const part = [root];
    seen[root] = 1;
    for (let i = 0; i < part.length; i++) {
      for (const [b] of adj[part[i]]) {
        if (!seen[b]) { seen[b] = 1; part.push(b); }
      }
    }
    parts.push(part);
  }
  return parts;
}

// --- stage 1: pivot MDS ---------------------------------------------------------------------

// Shortest-path lengths from `source` to every mote (Dijkstra with a binary heap).
function distancesFrom(source, adj, count) {
  const dist = new Float64Array(count).fill(Infinity);
  dist[source] = 0;
  const heap = [[0, source]];
  const less = (i, j) => heap[i][0] < heap[j][0] || (heap[i][0] === heap[j][0] && heap[i][1] < heap[j][1]);
  const swap = (i, j) => { [heap[i], heap[j]] = [heap[j], heap[i]]; };
  while (heap.length) {
    const [d, a] = heap[0];
    const last = heap.pop();
    if (heap.length) {
      heap[0] = last;
      for (let i = 0; ;) {
        const l = 2 * i + 1, r = l + 1;
        let m = i;
        if (l < heap.length && less(l, m)) m = l;
        if (r < heap.length && less(r, m)) m = r;
        if (m === i) break;
        swap(i, m);
        i = m;
      }
    }
    if (d > dist[a]) continue;
    for (const [b, length] of adj[a]) {
      const nd = d + length;
      if (nd >= dist[b]) continue;
      dist[b] = nd;
      heap.push([nd, b]);
      for (let i = heap.length - 1; i > 0;) {
        const p = (i - 1) >> 1;
        if (!less(i, p)) break;
        swap(i, p);
        i = p;
      }
    }
  }
  return dist;
}

// Lays out one connected part in spacings: its first mote is the first pivot, each further pivot
// the mote farthest from those chosen. The squared distances to the pivots, double centred, give
// a matrix C whose two leading singular directions are the drawing's axes.
function pivotMds(part, adj, count) {
  if (part.length < 3) return part.map((_, i) => [i, 0]);
  const k = Math.min(PIVOTS, part.length);
  const columns = [];
  const nearest = new Float64Array(count).fill(Infinity);
  for (let pivot = part[0]; columns.length < k;) {
    const dist = distancesFrom(pivot, adj, count);
    columns.push(part.map((a) => dist[a] ** 2));
    let far = -1;
    for (const a of part) {
      nearest[a] = Math.min(nearest[a], dist[a]);
      if (far < 0 || nearest[a] > nearest[far]) far = a;
    }
    pivot = far;
  }
  const c = doubleCentre(columns, part.length);
  const axes = leadingAxes(c, part.length, k);
  // The signs of the axes are arbitrary: they are chosen to put the part's first mote (mote 0)
  // towards the top left.
  for (const v of axes) {
    const mean = v.reduce((s, t) => s + t, 0) / v.length;
    if (v[0] > mean) v.forEach((t, i) => { v[i] = -t; });
  }
  return part.map((_, i) => axes.map((v) => v[i]));
}

// -1/2 times the double-centred squared distances, as k columns of n values.
function doubleCentre(columns, n) {
  const k = columns.length;
  const rowMean = new Float64Array(n);
  const colMean = columns.map((col) => col.reduce((s, v) => s + v, 0) / n);
  for (const col of columns) col.forEach((v, i) => { rowMean[i] += v / k; });
  const grand = colMean.reduce((s, v) => s + v, 0) / k;
  return columns.map((col, j) => col.map((v, i) => -0.5 * (v - rowMean[i] - colMean[j] + grand)));
}

// The two leading left singular vectors of C (n×k, by columns), by power iteration on CᵀC, each
// scaled by the square root of its singular value: that is C·v divided by the fourth root of the
// eigenvalue of CᵀC, and it gives both axes the same scale.
function leadingAxes(c, n, k) {
  const ctc = Array.from({ length: k }, (_, a) => Array.from({ length: k }, (__, b) => {
    let s = 0;
    for (let i = 0; i < n; i++) s += c[a][i] * c[b][i];
    return s;
  }));
  const found = [];
  for (let axis = 0; axis < 2; axis++) {
    let v = Array.from({ length: k }, (_, j) => 1 + ((j * 7 + axis * 3) % 11) / 11);
    let lambda = 0;
    for (let it = 0; it < POWER_ITERATIONS; it++) {
      for (const u of found) {
        const dot = u.v.reduce((s, x, j) => s + x * v[j], 0);
        v = v.map((x, j) => x - dot * u.v[j]);
      }
      const w = ctc.map((row) => row.reduce((s, x, j) => s + x * v[j], 0));
      lambda = Math.hypot(...w);
      if (!lambda) break;
      v = w.map((x) => x / lambda);
    }
    found.push({ v, lambda });
  }
  return found.map(({ v, lambda }) => {
    const scale = lambda > 0 ? lambda ** -0.25 : 0;
    return Array.from({ length: n }, (_, i) => scale * c.reduce((s, col, j) => s + col[i] * v[j], 0));
  });
}

// --- stage 2: force-directed evening out ----------------------------------------------------

// Links pull with force d²/(k·len³), motes within a few spacings push with k²/d, so a lone link
// rests at its length len (in spacings of k). The moves shrink step by step from a fraction of
// a spacing: the overall shape is already there. Repulsion is looked up in a grid of cells.
function relax(members, edges, x, y) {
  const k = SPACING;
  const cutoff = 3 * k;
  const dx = new Float64Array(x.length), dy = new Float64Array(x.length);
  for (let it = 0; it < FORCE_ITERATIONS; it++) {
    dx.fill(0);
    dy.fill(0);
    repel(members, x, y, dx, dy, k, cutoff);
    for (const [a, b, length] of edges) {
      const ex = x[a] - x[b], ey = y[a] - y[b];
      const d = Math.hypot(ex, ey) || 0.01;
      const f = d / (k * length ** 3); // the force divided by d, for the unit vector
      dx[a] -= ex * f; dy[a] -= ey * f;
      dx[b] += ex * f; dy[b] += ey * f;
    }
    const temperature = 0.5 * k * (1 - it / FORCE_ITERATIONS) + 0.01 * k;
    for (const i of members) {
      const d = Math.hypot(dx[i], dy[i]);
      if (d > temperature) {
        x[i] += (dx[i] * temperature) / d;
        y[i] += (dy[i] * temperature) / d;
      } else {
        x[i] += dx[i];
        y[i] += dy[i];
      }
    }
  }
}

function repel(members, x, y, dx, dy, k, cutoff) {
  const cells = new Map();
  const cellOf = (v) => Math.floor(v / cutoff);
  const cellKey = (cx, cy) => (cx + 32768) * 65536 + (cy + 32768);
  for (const i of members) {
    const key = cellKey(cellOf(x[i]), cellOf(y[i]));
    if (!cells.has(key)) cells.set(key, []);
    cells.get(key).push(i);
  }
  for (const i of members) {
    const cx = cellOf(x[i]), cy = cellOf(y[i]);
    for (let ox = -1; ox <= 1; ox++) {
      for (let oy = -1; oy <= 1; oy++) {
        const cell = cells.get(cellKey(cx + ox, cy + oy));
        if (!cell) continue;
        for (const j of cell) {
          if (j <= i) continue;
          let ex = x[i] - x[j], ey = y[i] - y[j];
          let d2 = ex * ex + ey * ey;
          if (d2 === 0) {
            // Two motes on one point: part them in a direction fixed by their numbers.
            ex = Math.cos(i + j); ey = Math.sin(i + j); d2 = 1;
          }
          if (d2 > cutoff * cutoff) continue;
          const f = (k * k) / d2; // k²/d, divided by d for the unit vector
          dx[i] += ex * f; dy[i] += ey * f;
          dx[j] -= ex * f; dy[j] -= ey * f;
        }
      }
    }
  }
}

// --- putting it together --------------------------------------------------------------------

// Each connected part is laid out by itself; the parts stand side by side from left to right,
// mote 0's first, and motes without links in rows below them.
function topologyLayout(count, topology) {
  const edges = layoutEdges(count, topology);
  if (!edges.length) return null;
  const adj = neighbourLists(count, edges);
  const x = new Float64Array(count), y = new Float64Array(count);
  const placed = new Uint8Array(count);
  let left = 0;
  for (const part of components(count, adj)) {
    const xy = pivotMds(part, adj, count);
    const minX = Math.min(...xy.map((p) => p[0])), minY = Math.min(...xy.map((p) => p[1]));
    const maxX = Math.max(...xy.map((p) => p[0]));
    part.forEach((a, i) => {
      x[a] = (left + xy[i][0] - minX) * SPACING;
      y[a] = (xy[i][1] - minY) * SPACING;
      placed[a] = 1;
    });
    left += maxX - minX + 2;
  }
  const members = [];
  for (let i = 0; i < count; i++) if (placed[i]) members.push(i);
  relax(members, edges, x, y);
  placeUnlinked(count, x, y, placed);
  return { x, y };
}

function placeUnlinked(count, x, y, placed) {
  let minX = Infinity, maxY = -Infinity, maxX = -Infinity;
  for (let i = 0; i < count; i++) {
    if (!placed[i]) continue;
    minX = Math.min(minX, x[i]); maxX = Math.max(maxX, x[i]); maxY = Math.max(maxY, y[i]);
  }
  const perRow = Math.max(1, Math.floor((maxX - minX) / SPACING) + 1);
  let n = 0;
  for (let i = 0; i < count; i++) {
    if (placed[i]) continue;
    x[i] = minX + (n % perRow) * SPACING;
    y[i] = maxY + (Math.floor(n / perRow) + 1.5) * SPACING;
    n++;
  }
}

// Scales the layout so that each mote has on average SPACING² of room (the bounding box, grown by
// one typical nearest-neighbour distance so that a line of motes has room too), but never so
// small that most motes come closer to their nearest neighbour than MIN_TYPICAL_DISTANCE; and
// moves its top left corner to the origin.
function normalise({ x, y }, count) {
  const nearest = [];
  for (let i = 0; i < count; i++) {
    let best = Infinity;
    for (let j = 0; j < count; j++) {
      const d = (x[i] - x[j]) ** 2 + (y[i] - y[j]) ** 2;
      if (j !== i && d > 0 && d < best) best = d;
    }
    if (best < Infinity) nearest.push(Math.sqrt(best));
  }
  nearest.sort((a, b) => a - b);
  const median = nearest.length ? nearest[Math.floor(nearest.length / 2)] : 1;
  let minX = Infinity, minY = Infinity, maxX = -Infinity, maxY = -Infinity;
  for (let i = 0; i < count; i++) {
    minX = Math.min(minX, x[i]); maxX = Math.max(maxX, x[i]);
    minY = Math.min(minY, y[i]); maxY = Math.max(maxY, y[i]);
  }
  const room = Math.sqrt(((maxX - minX + median) * (maxY - minY + median)) / Math.max(count, 1));
  const scale = Math.max(SPACING / room, MIN_TYPICAL_DISTANCE / median);
  const out = { x: new Float64Array(count), y: new Float64Array(count) };
  for (let i = 0; i < count; i++) {
    out.x[i] = (x[i] - minX) * scale;
    out.y[i] = (y[i] - minY) * scale;
  }
  return out;
}
