// The music bed as every screen with sound sets it: the video's own sound
// kept (its level), how far the music ducks under it, the music's fades and
// what follows music shorter than the video. Pure: the defaults, the fill
// choices and the saved form read back.

export type MusicFill = '' | 'loop' | 'silence';

export interface SoundMix {
  keepOriginal: boolean;
  /** The video's own sound, 0–200 %. */
  originalPercent: number;
  /** How far the music dips under the original sound, 0–100 %. */
  duckingPercent: number;
  /** The music's fades, seconds. */
  fadeIn: number;
  fadeOut: number;
  /** Music shorter than the video: "" ends the video with it, or loop, or silence. */
  fill: MusicFill;
}

export const emptyMix: SoundMix = { keepOriginal: false, originalPercent: 100, duckingPercent: 80, fadeIn: 0, fadeOut: 0, fill: '' };

export const FILLS: { value: MusicFill; label: string }[] = [
  { value: '', label: 'End the video with the music' },
  { value: 'loop', label: 'Loop the music' },
  { value: 'silence', label: 'Silence after the music' },
];

/** The longest fade the controls offer, seconds. */
export const LONGEST_FADE = 30;

const isNum = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

/** The saved form read back; anything unreadable keeps its default and is named. */
export function decodeMix(raw: unknown, problems: string[]): SoundMix {
  if (raw === undefined) return emptyMix;
  if (raw === null || typeof raw !== 'object' || Array.isArray(raw)) {
    problems.push('the sound mix');
    return emptyMix;
  }
  const r = raw as Record<string, unknown>;
  const m: SoundMix = { ...emptyMix };
  if (typeof r.keepOriginal === 'boolean') m.keepOriginal = r.keepOriginal;
  if (isNum(r.originalPercent) && r.originalPercent >= 0 && r.originalPercent <= 200) m.originalPercent = r.originalPercent;
  if (isNum(r.duckingPercent) && r.duckingPercent >= 0 && r.duckingPercent <= 100) m.duckingPercent = r.duckingPercent;
  if (isNum(r.fadeIn) && r.fadeIn >= 0) m.fadeIn = r.fadeIn;
  if (isNum(r.fadeOut) && r.fadeOut >= 0) m.fadeOut = r.fadeOut;
  if (r.fill === '' || r.fill === 'loop' || r.fill === 'silence') m.fill = r.fill;
  return m;
}
