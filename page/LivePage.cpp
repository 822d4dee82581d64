#include "page/LivePage.h"

namespace {

constexpr char kPage[] = R"VINTREL(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Vintrel</title>
<style>
  :root { color-scheme: light dark; --line: #1f77b4; --muted: #777; }
  body { font-family: system-ui, sans-serif; margin: 0; padding: 1rem; max-width: 48rem;
         margin-inline: auto; }
  h1 { font-size: 1.1rem; font-weight: 600; margin: 0 0 1rem; }
  .probe { border: 1px solid #8884; border-radius: 0.75rem; padding: 0.75rem 1rem;
           margin-bottom: 1rem; min-width: 0; overflow-wrap: anywhere; }
  .probe h2 { font-size: 1rem; font-weight: 600; margin: 0; }
  .device { color: var(--muted); font-size: 0.85rem; margin: 0.1rem 0 0.4rem; }
  .reading { font-size: 3.2rem; font-weight: 700; margin: 0; font-variant-numeric: tabular-nums; }
  .when { color: var(--muted); font-size: 0.85rem; margin: 0.2rem 0 0.5rem; }
  .stale .reading { color: var(--muted); }
  svg { width: 100%; height: 6rem; display: block; }
  polyline { fill: none; stroke: var(--line); stroke-width: 1.5; vector-effect: non-scaling-stroke; }
  .range { color: var(--muted); font-size: 0.8rem; display: flex; justify-content: space-between; }
  #state { color: var(--muted); font-size: 0.8rem; }
</style>
</head>
<body data-updates="0">
<h1>Vintrel</h1>
<main id="probes"></main>
<p id="state">Loading...</p>
<script>
"use strict";
const cards = new Map();  // probe name (or device for a probe without one) -> its card
let updates = 0;

function keyOf(sample) { return sample.probe !== undefined ? sample.probe : sample.device; }
function timeOf(text) { return Date.parse(text); }

function card(key, device, named) {
  let c = cards.get(key);
  if (c) { return c; }
  const section = document.createElement("section");
  section.className = "probe";
  section.dataset.probe = key;
  const title = document.createElement("h2");
  title.textContent = key;
  const where = document.createElement("p");
  where.className = "device";
  where.textContent = named ? device : "";
  const reading = document.createElement("p");
  reading.className = "reading";
  reading.textContent = "\u2013";
  const when = document.createElement("p");
  when.className = "when";
  const svg = document.createElementNS("http://www.w3.org/2000/svg", "svg");
  svg.setAttribute("viewBox", "0 0 300 80");
  svg.setAttribute("preserveAspectRatio", "none");
  const line = document.createElementNS("http://www.w3.org/2000/svg", "polyline");
  svg.appendChild(line);
  const range = document.createElement("div");
  range.className = "range";
  const low = document.createElement("span");
  const high = document.createElement("span");
  range.append(low, high);
  section.append(title, where, reading, when, svg, range);
  document.getElementById("probes").appendChild(section);
  c = { section, reading, when, line, low, high, points: [], last: 0 };
  cards.set(key, c);
  return c;
}

function draw(c) {
  const points = c.points;
  if (points.length === 0) { return; }
  const t0 = points[0][0], t1 = points[points.length - 1][0];
  let lo = Infinity, hi = -Infinity;
  for (const p of points) { lo = Math.min(lo, p[1]); hi = Math.max(hi, p[1]); }
  const margin = Math.max((hi - lo) * 0.1, 0.05);
  const bottom = lo - margin, top = hi + margin;
  const span = Math.max(t1 - t0, 1);
  c.line.setAttribute("points", points.map(p =>
    ((p[0] - t0) / span * 300).toFixed(1) + "," + ((top - p[1]) / (top - bottom) * 80).toFixed(1))
    .join(" "));
  c.low.textContent = "low " + lo.toFixed(2) + " \u00b0C";
  c.high.textContent = "high " + hi.toFixed(2) + " \u00b0C";
}

async function getJson(path) {
  const answer = await fetch(path, { cache: "no-store" });
  if (!answer.ok) { throw new Error(path + ": " + answer.status); }
  return answer.json();
}

async function loadTrend() {
  for (const trend of await getJson("/api/v1/trend")) {
    const named = trend.probe !== undefined;
    const c = card(named ? trend.probe : trend.device, trend.device, named);
    c.points = trend.points.slice();
    if (c.points.length > 0) { c.last = c.points[c.points.length - 1][0]; }
    draw(c);
  }
}

async function poll() {
  try {
    const samples = await getJson("/api/v1/latest");
    for (const sample of samples) {
      const named = sample.probe !== undefined;
      const c = card(keyOf(sample), sample.device, named);
      const at = timeOf(sample.time);
      c.reading.textContent = sample.temperature_c.toFixed(2) + " \u00b0C";
      c.section.classList.toggle("stale", sample.stale === true);
      c.when.textContent = (sample.stale ? "no reading since " : "at ") +
        new Date(at).toLocaleTimeString();
      if (at > c.last) {
        c.points.push([at, sample.temperature_c]);
        c.last = at;
        c.section.dataset.samples = String(Number(c.section.dataset.samples || 0) + 1);
        c.section.dataset.time = sample.time;
        draw(c);
      }
    }
    updates += 1;
    document.body.dataset.updates = String(updates);
    document.getElementById("state").textContent =
      "Updated " + new Date().toLocaleTimeString() + " \u00b7 every 2 s";
  } catch (failure) {
    // Nothing here is known to be current any more: every reading is shown as stale.
    for (const c of cards.values()) {
      c.section.classList.add("stale");
      if (c.last > 0) { c.when.textContent = "no reading since " + new Date(c.last).toLocaleTimeString(); }
    }
    document.getElementById("state").textContent = "Cannot reach vintrel: " + failure.message;
  }
}

loadTrend().catch(() => {}).finally(() => { poll(); setInterval(poll, 2000); });
</script>
</body>
</html>
)VINTREL";

}  // namespace

const std::string& LivePageHtml() {
  static const std::string page(kPage);
  return page;
}
