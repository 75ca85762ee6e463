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

/** Draws the view; the canvas must be width·dpr by height·dpr device pixels. */
export function drawTimeline(ctx: CanvasRenderingContext2D, v: TimelineView): void {
  const { width, height, dpr, peaks, duration } = v;
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  ctx.clearRect(0, 0, width, height);
  const bars = barCount(width);
  const mid = height / 2;
  const startX = xAtTime(v.start, width, duration);
  const endX = xAtTime(v.end, width, duration);
  const posX = xAtTime(v.position, width, duration);
  // Bars of one colour are filled as one path: three fills instead of one per bar.
  const groups: Record<string, Path2D> = { [PLAYED]: new Path2D(), [UNPLAYED]: new Path2D(), [OUTSIDE]: new Path2D() };
  for (let k = 0; k < bars; k++) {
    const x = k * 3;
    const peak = peaks.length ? (peaks[barPeakIndex(k, bars, peaks.length)] ?? 0) : 0;
    const half = Math.max(2, peak * (height / 2 - 4));
    const centre = x + 1;
    const colour = centre < startX || centre > endX ? OUTSIDE : centre <= posX ? PLAYED : UNPLAYED;
    const path = groups[colour];
    if (path.roundRect) path.roundRect(x, mid - half, 2, half * 2, 1);
    else path.rect(x, mid - half, 2, half * 2);
  }
  for (const [colour, path] of Object.entries(groups)) {
    ctx.fillStyle = colour;
    ctx.fill(path);
  }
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
