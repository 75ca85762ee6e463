// The waveform's part of a long sound: times as a person types and reads
// them, and keeping a part inside its sound. Pure functions.
import { MAX_SEGMENT_LENGTH } from './definitions';

/** The whole sound at a glance: this many peaks. */
export const OVERVIEW_PEAKS = 2000;

/** The length a new part starts with. */
export const FIRST_SEGMENT_LENGTH = 60;

/** A time in the sound: 3725.5 → "1:02:05.5", 65 → "1:05". */
export function formatPosition(seconds: number): string {
  const tenths = Math.round(Math.max(0, Number.isFinite(seconds) ? seconds : 0) * 10);
  const whole = Math.floor(tenths / 10);
  const fraction = tenths % 10 ? `.${tenths % 10}` : '';
  const ss = String(whole % 60).padStart(2, '0');
  if (whole >= 3600) return `${Math.floor(whole / 3600)}:${String(Math.floor(whole / 60) % 60).padStart(2, '0')}:${ss}${fraction}`;
  return `${Math.floor(whole / 60)}:${ss}${fraction}`;
}

/** "1:02:05.5", "62:05", "5:09", "75" or "75.5" in seconds; null for anything else. */
export function parsePosition(text: string): number | null {
  const m = /^(?:(?:(\d+):)?(\d+):)?(\d+(?:\.\d+)?)$/.exec(text.trim());
  if (!m) return null;
  const [, h, mm, ss] = m;
  if (mm !== undefined && Number(ss) >= 60) return null;
  if (h !== undefined && Number(mm) >= 60) return null;
  return Number(h ?? 0) * 3600 + Number(mm ?? 0) * 60 + Number(ss);
}

/** A part of at least a second and at most ten minutes (or the whole sound), inside the sound, to a tenth of a second. */
export function clampSegment(start: number, length: number, duration: number): { start: number; length: number } {
  const longest = Math.max(1, Math.min(MAX_SEGMENT_LENGTH, Math.floor(duration * 10) / 10));
  const len = Math.round(Math.min(longest, Math.max(1, length)) * 10) / 10;
  const latest = Math.max(0, Math.floor((duration - len) * 10) / 10);
  const from = Math.round(Math.min(latest, Math.max(0, start)) * 10) / 10;
  return { start: from, length: len };
}

/** The time under a point of the strip: x from its left edge, in a strip `width` wide over `duration` seconds. */
export function timeAt(x: number, width: number, duration: number): number {
  if (width <= 0 || duration <= 0) return 0;
  return Math.min(duration, Math.max(0, (x / width) * duration));
}
