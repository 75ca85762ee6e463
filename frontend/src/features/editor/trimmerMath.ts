// The arithmetic of the trim timelines. Pure.

/** The smallest trimmed length and the step of the fields, in seconds. */
export const TRIM_STEP = 0.1;
/** How close to an edge a press must land to drag it, in CSS pixels. */
export const EDGE_GRAB_PX = 16;

/** Rounds to one decimal (and drops the float noise of 0.1 steps). */
export const tenth = (v: number) => Math.round(v * 10) / 10;

/** The end shown: the trim end, or the duration while the end is 0. */
export const shownEnd = (end: number, duration: number) => (end > 0 ? end : duration);

/** Bars 2 px wide with a 1 px gap: the canvas width divided by 3, rounded down. */
export const barCount = (cssWidth: number) => Math.max(0, Math.floor(cssWidth / 3));

/** The peak that bar k of `bars` takes from a list of `peaks` values. */
export const barPeakIndex = (k: number, bars: number, peaks: number) => Math.floor((k / bars) * peaks);

/** The time under x on a timeline `width` wide, clamped to it and rounded to 0.1 s. */
export function timeAtX(x: number, width: number, duration: number): number {
  if (!(width > 0 && duration > 0)) return 0;
  return tenth(Math.min(duration, Math.max(0, (x / width) * duration)));
}

/** The x of a time on a timeline `width` wide. */
export const xAtTime = (t: number, width: number, duration: number) => (duration > 0 ? (t / duration) * width : 0);

// The limits are applied after rounding: a duration such as 9.95 s is not a
// multiple of 0.1, and rounding last would step past it.

/** A new start while dragging: never below 0 nor closer than 0.1 s to the end. */
export const dragStartTo = (t: number, end: number) => Math.max(0, Math.min(tenth(t), end - TRIM_STEP));

/** A new end while dragging: never past the duration nor closer than 0.1 s to the start. */
export const dragEndTo = (t: number, start: number, duration: number) => Math.min(duration, Math.max(tenth(t), start + TRIM_STEP));

/** Which edge a press at x grabs: the start first, within 16 px; else the end. */
export function grabbedEdge(x: number, startX: number, endX: number): 'start' | 'end' | null {
  if (Math.abs(x - startX) <= EDGE_GRAB_PX) return 'start';
  if (Math.abs(x - endX) <= EDGE_GRAB_PX) return 'end';
  return null;
}

/** A typed field value: a non-number counts as 0; then kept within [lo, hi]. */
export function clampField(typed: string | number, lo: number, hi: number): number {
  const v = typeof typed === 'number' ? typed : Number.parseFloat(typed);
  const n = Number.isFinite(v) ? v : 0;
  return Math.min(Math.max(tenth(n), lo), Math.max(lo, hi));
}

/** Up/Down in a field: the next (or previous) multiple of 0.1 within [lo, hi]. */
export function stepField(value: number, direction: 1 | -1, lo: number, hi: number): number {
  const k = Math.round(value * 10);
  const onGrid = Math.abs(value * 10 - k) < 1e-6;
  const next = direction > 0 ? (onGrid ? k + 1 : Math.ceil(value * 10)) : onGrid ? k - 1 : Math.floor(value * 10);
  return clampField(next / 10, lo, hi);
}

/**
 * Where Play starts: the trim start when the position is before it or within
 * 0.05 s of the trim end; else where it is.
 */
export function playFrom(current: number, start: number, end: number): number {
  return current < start || current >= end - 0.05 ? start : current;
}
