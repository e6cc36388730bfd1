// Glass-to-glass latency: the camera paints its capture time (ms, low 32
// bits) as 32 black/white blocks in the bottom 16 rows; each painted frame
// is read back here.

const grab = document.createElement("canvas");
const grabCtx = grab.getContext("2d", { willReadFrequently: true });

function drawFrame(v) {
  const w = v.videoWidth, h = v.videoHeight;
  if (!w || !h) return null;
  if (grab.width !== w || grab.height !== h) { grab.width = w; grab.height = h; }
  grabCtx.drawImage(v, 0, 0, w, h);
  return { w, h };
}

function readStamp(w, h) {
  const strip = grabCtx.getImageData(0, h - 16, w, 16).data;
  const block = Math.floor(w / 32);
  let value = 0;
  for (let i = 0; i < 32; i++) {
    const x = i * block + (block >> 1), y = 8;
    const o = (y * w + x) * 4;
    const lum = (strip[o] + strip[o + 1] + strip[o + 2]) / 3;
    value = value * 2 + (lum > 127 ? 1 : 0);
  }
  return value;
}

function onVideoFrame(view, now, meta) {
  view.state.framesShown += 1;
  const v = view.video;
  const size = drawFrame(v);
  if (size && view.peer) {
    const stamp = readStamp(size.w, size.h);
    const shown = performance.timeOrigin + (meta && meta.expectedDisplayTime ? meta.expectedDisplayTime : performance.now());
    const age = (Math.floor(shown) - stamp) % 4294967296;
    const lat = age < 0 ? age + 4294967296 : age;
    if (lat < 10000) {  // a solid picture or a misread gives nonsense
      view.state.latencyMs = lat;
      view.state.latencies.push(lat);
      if (view.state.latencies.length > 2000) view.state.latencies.splice(0, 1000);
    }
  }
  v.requestVideoFrameCallback((n, m) => onVideoFrame(view, n, m));
}

export function watchFrames(view) {
  const v = view.video;
  if (v.requestVideoFrameCallback) v.requestVideoFrameCallback((n, m) => onVideoFrame(view, n, m));
}

// Mean colour (RGB) of a small square of the current picture, by default
// in its middle; x and y in the picture's own pixels.
export function sampleAt(view, x, y, radius) {
  const r = radius || 4;
  const size = drawFrame(view.video);
  if (!size) return null;
  const cx = x == null ? size.w >> 1 : x, cy = y == null ? size.h >> 1 : y;
  const d = grabCtx.getImageData(cx - r, cy - r, 2 * r, 2 * r).data;
  const sum = [0, 0, 0];
  for (let i = 0; i < d.length; i += 4) { sum[0] += d[i]; sum[1] += d[i + 1]; sum[2] += d[i + 2]; }
  const n = d.length / 4;
  return sum.map((c) => Math.round(c / n));
}
