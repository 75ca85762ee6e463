// The sound mix of the Audio editor: the video's own sound, the music bed
// and how they meet. Pure: defaults, the request fields, the output length,
// the saved form, and the gain curves the preview plays.
import type { ReplaceAudioOpts } from '../../bridge/records';
import { emptyMix, type SoundMix } from '../../components/MusicBed/musicBed';

export { decodeMix, emptyMix, FILLS, type MusicFill, type SoundMix } from '../../components/MusicBed/musicBed';

/** Whether the export mixes (else it is the plain replacement it always was). */
export function mixes(m: SoundMix): boolean {
  return m.keepOriginal || m.fadeIn > 0 || m.fadeOut > 0 || m.fill !== '';
}

/**
 * The request's mix fields: none at all when nothing is mixed, so the request
 * is exactly what it was before the mix existed.
 */
type MixFields = Pick<ReplaceAudioOpts, 'keepOriginal' | 'originalVolume' | 'ducking' | 'fadeIn' | 'fadeOut' | 'musicFill'>;
export function mixFields(m: SoundMix, hasMusic: boolean): MixFields {
  if (!mixes(m)) return {};
  const out: MixFields = {};
  if (m.keepOriginal) {
    out.keepOriginal = true;
    out.originalVolume = m.originalPercent / 100;
    if (hasMusic) out.ducking = m.duckingPercent / 100;
  }
  Object.assign(out, fadeFields(m));
  if (m.fill) out.musicFill = m.fill;
  return out;
}

/** The fades alone (Image + Audio): only those set. */
export function fadeFields(m: SoundMix): { fadeIn?: number; fadeOut?: number } {
  return { ...(m.fadeIn > 0 ? { fadeIn: m.fadeIn } : {}), ...(m.fadeOut > 0 ? { fadeOut: m.fadeOut } : {}) };
}

interface Span {
  start: number;
  end: number;
  duration: number;
}
const lengthOf = (m: Span) => Math.max(0, (m.end > 0 ? m.end : m.duration) - m.start);

/**
 * What the export will last: the trimmed sound for a picture; for a video
 * the trimmed video when its own sound is kept or the music fills it, else
 * the shorter of the two trims (as the backend decides).
 */
export function mixedLength(kind: 'image' | 'video', audio: Span | null, video: Span | undefined, m: SoundMix): number {
  const sound = audio ? lengthOf(audio) : 0;
  if (kind === 'image' || !video) return sound;
  const picture = lengthOf(video);
  if (m.keepOriginal || m.fill !== '' || !audio) return picture;
  return Math.min(sound, picture);
}

/**
 * The music's gain (0–1) from its fades at a time of the output: rising over
 * the fade-in, falling over the fade-out to silence where the music ends.
 */
export function fadeGain(t: number, m: SoundMix, musicEnd: number): number {
  let g = 1;
  if (m.fadeIn > 0 && t < m.fadeIn) g = Math.min(g, Math.max(0, t / m.fadeIn));
  if (m.fadeOut > 0 && musicEnd > 0) {
    const from = musicEnd - Math.min(m.fadeOut, musicEnd);
    if (t >= musicEnd) g = 0;
    else if (t > from) g = Math.min(g, (musicEnd - t) / (musicEnd - from));
  }
  return g;
}

/** Where the music stops sounding in the output. */
export function musicEndIn(output: number, musicPart: number, m: SoundMix): number {
  if (m.fill === 'loop' || !(musicPart > 0)) return output;
  return Math.min(output, musicPart);
}

/**
 * The ducked music's gain while the original is louder than the threshold:
 * the compressor's deep dip (about −24 dB) mixed in by the amount, as the
 * export's sidechain compressor does it.
 */
export function duckedGain(duckingPercent: number): number {
  const a = Math.min(1, Math.max(0, duckingPercent / 100));
  return 1 - a + a * 0.063;
}
