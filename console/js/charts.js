// A camera view's charts (uPlot, the vendor script's global): the last
// minute of frame rate, latency and bitrate.

const CHART_SPAN_S = 60;
const CHARTS = [["fps", "chart-fps", "#7fd48b"], ["latency", "chart-latency", "#f0b050"], ["kbps", "chart-bitrate", "#7fb3ff"]];

export const chartColours = Object.fromEntries(CHARTS.map(([k, , c]) => [k, c]));

export function newSeries() {
  return { t: [], fps: [], latency: [], kbps: [] };
}

export function makeCharts(view) {
  if (typeof uPlot === "undefined") return null;
  const axis = { stroke: "#aab", grid: { stroke: "#333a44", width: 1 }, ticks: { stroke: "#333a44" }, font: "10px DejaVu Sans" };
  return CHARTS.map(([, cls, colour]) => new uPlot({
    width: 156, height: 90, legend: { show: false }, cursor: { show: false },
    scales: { x: { time: false }, y: { range: (u, min, max) => [0, Math.max(1, max * 1.15)] } },
    axes: [{ ...axis, show: false }, { ...axis, size: 34 }],
    series: [{}, { stroke: colour, width: 2, points: { show: false }, spanGaps: false }],
  }, [[], []], view.q("." + cls)));
}

export function addSample(view) {
  const st = view.state, sr = view.series;
  const t = performance.now() / 1000;
  const live = !!view.peer && st.pc === "connected";
  sr.t.push(t);
  sr.fps.push(live ? st.fps : null);
  sr.latency.push(live ? st.latencyMs : null);
  sr.kbps.push(live ? st.kbps : null);
  while (sr.t.length && sr.t[0] < t - CHART_SPAN_S) { sr.t.shift(); sr.fps.shift(); sr.latency.shift(); sr.kbps.shift(); }
  if (!view.charts) return;
  // Seconds before now, newest at the right; the axis grows to a minute.
  const xs = sr.t.map((x) => x - t);
  const span = { min: Math.min(-1, xs[0]), max: 0 };
  CHARTS.forEach(([key], i) => {
    view.charts[i].setData([xs, sr[key]], false);
    view.charts[i].setScale("x", span);
  });
}
