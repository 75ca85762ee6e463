// Compares the layout of two screenshots of the same screen from different
// engines: edges (where the picture changes sharply: borders, text, panels)
// must lie within a few pixels of edges in the other picture. Colours,
// anti-aliasing and font hinting may differ; positions may not.
import { execFileSync } from 'node:child_process';

/** The picture as 8-bit grey, width×height, by ffmpeg. */
export function grey(path, width, height) {
  const raw = execFileSync('ffmpeg', ['-v', 'error', '-i', path, '-vf', `crop=${width}:${height}:0:0,format=gray`, '-f', 'rawvideo', 'pipe:'], {
    maxBuffer: 64 * 1024 * 1024,
  });
  if (raw.length !== width * height) throw new Error(`${path}: expected ${width}x${height} grey pixels, got ${raw.length} bytes`);
  return raw;
}

/** Edge pixels: Sobel magnitude over a 3×3 box blur above `threshold`. */
export function edges(pixels, w, h, threshold = 40) {
  const blur = new Float32Array(w * h);
  for (let y = 1; y < h - 1; y++)
    for (let x = 1; x < w - 1; x++) {
      let s = 0;
      for (let dy = -1; dy <= 1; dy++) for (let dx = -1; dx <= 1; dx++) s += pixels[(y + dy) * w + x + dx];
      blur[y * w + x] = s / 9;
    }
  const out = new Uint8Array(w * h);
  for (let y = 2; y < h - 2; y++)
    for (let x = 2; x < w - 2; x++) {
      const p = (dx, dy) => blur[(y + dy) * w + x + dx];
      const gx = p(1, -1) + 2 * p(1, 0) + p(1, 1) - p(-1, -1) - 2 * p(-1, 0) - p(-1, 1);
      const gy = p(-1, 1) + 2 * p(0, 1) + p(1, 1) - p(-1, -1) - 2 * p(0, -1) - p(1, -1);
      if (Math.hypot(gx, gy) > threshold) out[y * w + x] = 1;
    }
  return out;
}

/** For every pixel, the chessboard distance to the nearest edge pixel (two passes). */
function distanceTo(edgeMap, w, h) {
  const INF = 1 << 20;
  const d = new Int32Array(w * h).fill(INF);
  for (let i = 0; i < w * h; i++) if (edgeMap[i]) d[i] = 0;
  for (let y = 0; y < h; y++)
    for (let x = 0; x < w; x++) {
      let v = d[y * w + x];
      if (x > 0) v = Math.min(v, d[y * w + x - 1] + 1);
      if (y > 0) {
        v = Math.min(v, d[(y - 1) * w + x] + 1);
        if (x > 0) v = Math.min(v, d[(y - 1) * w + x - 1] + 1);
        if (x < w - 1) v = Math.min(v, d[(y - 1) * w + x + 1] + 1);
      }
      d[y * w + x] = v;
    }
  for (let y = h - 1; y >= 0; y--)
    for (let x = w - 1; x >= 0; x--) {
      let v = d[y * w + x];
      if (x < w - 1) v = Math.min(v, d[y * w + x + 1] + 1);
      if (y < h - 1) {
        v = Math.min(v, d[(y + 1) * w + x] + 1);
        if (x < w - 1) v = Math.min(v, d[(y + 1) * w + x + 1] + 1);
        if (x > 0) v = Math.min(v, d[(y + 1) * w + x - 1] + 1);
      }
      d[y * w + x] = v;
    }
  return d;
}

/**
 * How far the edges of `a` lie from those of `b` and back: the share of edge
 * pixels with no counterpart within `tolerance` pixels, for each direction,
 * and the edge counts.
 */
export function compareStructure(a, b, w, h, tolerance = 4) {
  const ea = edges(a, w, h);
  const eb = edges(b, w, h);
  const da = distanceTo(ea, w, h);
  const db = distanceTo(eb, w, h);
  const unmatched = (from, to) => {
    let n = 0;
    let far = 0;
    for (let i = 0; i < w * h; i++)
      if (from[i]) {
        n++;
        if (to[i] > tolerance) far++;
      }
    return { edges: n, unmatched: n ? far / n : 0 };
  };
  return { aToB: unmatched(ea, db), bToA: unmatched(eb, da) };
}
