// Draws one trim timeline on a canvas (the compact 60 px form).
import { barCount, barPeakIndex, xAtTime } from './trimmerMath';

export const TIMELINE_HEIGHT = 60;

export interface TimelineView {
  /** CSS pixels. */
  width: number;
  height: number;
  dpr: number;
  peaks: readonly number[];
  duration: number;
  start: number;
  end: number;
  position: number;
  hover: number | null;
}

const PLAYED = '#64ffda';
const UNPLAYED = '#546e8a';
const OUTSIDE = '#263040';
const GRIP_LINE = '#0a192f';

function roundedRect(ctx: CanvasRenderingContext2D, x: number, y: number, w: number, h: number, r: number) {
  ctx.beginPath();
  if (ctx.roundRect) ctx.roundRect(x, y, w, h, r);
  else ctx.rect(x, y, w, h);
  ctx.fill();
}

/**
 * The bars of one waveform, drawn once per size in each of the three colours.
 * A frame then copies three slices instead of drawing every bar: a drag over a
 * long file redraws 60 times a second and the bars themselves never change.
 */
export class TimelineBars {
  private key = '';
  private layers: Record<string, HTMLCanvasElement> = {};

  constructor(private readonly makeCanvas: () => HTMLCanvasElement = () => document.createElement('canvas')) {}

  /** The layer of one colour for this view, drawn when the size or the peaks changed. */
  layer(v: TimelineView, colour: string): HTMLCanvasElement | null {
    const key = `${v.width}x${v.height}@${v.dpr}`;
    if (key !== this.key || this.peaks !== v.peaks) {
      this.key = key;
      this.peaks = v.peaks;
      this.layers = {};
      for (const c of [PLAYED, UNPLAYED, OUTSIDE]) {
        const canvas = this.makeCanvas();
        canvas.width = Math.round(v.width * v.dpr);
        canvas.height = Math.round(v.height * v.dpr);
        const ctx = canvas.getContext('2d');
        if (!ctx) return null;
        ctx.setTransform(v.dpr, 0, 0, v.dpr, 0, 0);
        ctx.fillStyle = c;
        ctx.fill(barsPath(v));
        this.layers[c] = canvas;
      }
    }
    return this.layers[colour] ?? null;
  }

  private peaks: readonly number[] | null = null;
}

function barsPath(v: TimelineView): Path2D {
  const { width, height, peaks } = v;
  const bars = barCount(width);
  const mid = height / 2;
  const path = new Path2D();
  for (let k = 0; k < bars; k++) {
    const peak = peaks.length ? (peaks[barPeakIndex(k, bars, peaks.length)] ?? 0) : 0;
    const half = Math.max(2, peak * (height / 2 - 4));
    if (path.roundRect) path.roundRect(k * 3, mid - half, 2, half * 2, 1);
    else path.rect(k * 3, mid - half, 2, half * 2);
  }
  return path;
}

/** The first bar whose centre (3k + 1) is at or right of x. */
const firstBarFrom = (x: number) => Math.max(0, Math.ceil((x - 1) / 3));

/**
 * The bar indices where the colour runs change, for edges and position in CSS
 * pixels: bars [0, kStart) and [kEnd, count) lie outside the trim, [kStart,
 * kPos) are played and [kPos, kEnd) not yet. A bar belongs by its centre.
 */
export function barRuns(width: number, startX: number, endX: number, posX: number) {
  const count = barCount(width);
  const kStart = Math.min(count, firstBarFrom(startX));
  const kEnd = Math.min(count, Math.max(kStart, Math.floor((endX - 1) / 3) + 1));
  const kPos = Math.min(kEnd, Math.max(kStart, Math.floor((posX - 1) / 3) + 1));
  return { count, kStart, kPos, kEnd };
}

/**
 * Draws the view; the canvas must be width·dpr by height·dpr device pixels.
 * A bar is mint up to the playback position and grey-blue after it inside the
 * trim range, dark outside it, judged by the bar's centre.
 */
export function drawTimeline(ctx: CanvasRenderingContext2D, v: TimelineView, bars?: TimelineBars): void {
  const { width, height, dpr, duration } = v;
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.clearRect(0, 0, ctx.canvas.width, ctx.canvas.height);
  const mid = height / 2;
  const startX = xAtTime(v.start, width, duration);
  const endX = xAtTime(v.end, width, duration);
  const posX = xAtTime(v.position, width, duration);
  const { count, kStart, kPos, kEnd } = barRuns(width, startX, endX, posX);
  const runs: [number, number, string][] = [
    [0, kStart, OUTSIDE],
    [kStart, kPos, PLAYED],
    [kPos, kEnd, UNPLAYED],
    [kEnd, count, OUTSIDE],
  ];
  const cache = bars ?? new TimelineBars(() => {
    const c = ctx.canvas.ownerDocument?.createElement('canvas');
    if (!c) throw new Error('no document to draw in');
    return c;
  });
  for (const [from, to, colour] of runs) {
    if (to <= from) continue;
    const layer = cache.layer(v, colour);
    if (!layer) return;
    const sx = Math.round(from * 3 * dpr);
    const sw = Math.round(to * 3 * dpr) - sx;
    if (sw > 0) ctx.drawImage(layer, sx, 0, sw, layer.height, sx, 0, sw, layer.height);
  }
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  // Trim edges: a 3 px mint bar with a rounded grip and two dark grip lines.
  for (const x of [startX, endX]) {
    ctx.fillStyle = PLAYED;
    ctx.fillRect(x - 1.5, 0, 3, height);
    roundedRect(ctx, x - 5.5, mid - 8, 11, 16, 3);
    ctx.fillStyle = GRIP_LINE;
    ctx.fillRect(x - 2, mid - 3, 1, 6);
    ctx.fillRect(x + 1, mid - 3, 1, 6);
  }
  ctx.fillStyle = 'rgba(255, 255, 255, 0.85)';
  ctx.fillRect(posX - 0.5, 0, 1, height);
  if (v.hover !== null) {
    ctx.fillStyle = 'rgba(100, 255, 218, 0.6)';
    ctx.fillRect(xAtTime(v.hover, width, duration) - 0.5, 0, 1, height);
  }
}
