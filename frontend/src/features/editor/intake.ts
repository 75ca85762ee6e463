// Which slot a file fits, decided from what the backend's probe found in it
// (not from its name), and the sentence that says why a file does not fit.
import type { MediaInfo } from '../../bridge/records';
import type { EditorKind } from './kinds';

export type Slot = 'primary' | 'audio';

const SOUND_TYPES = 'an MP3, WAV, M4A, AAC, OGG or FLAC file';

/** Why `info` cannot go into `slot` of the `kind` editor, as one sentence about the file; null when it fits. */
export function refusalFor(kind: EditorKind, slot: Slot, info: MediaInfo, name: string): string | null {
  if (slot === 'audio') {
    if (info.hasAudio) return null;
    if (info.kind === 'image') return kind === 'image' ? `${name} is a picture — drop it on Image` : `${name} is a picture, not sound — choose an audio file`;
    if (info.kind === 'video') return `${name} has no sound — choose a file with sound`;
    return `${name} has no sound — choose ${SOUND_TYPES}`;
  }
  if (kind === 'image') {
    if (info.kind === 'image' && info.width > 0 && info.height > 0) return null;
    if (info.kind === 'audio') return `${name} is a sound file — drop it on Audio`;
    if (info.kind === 'video') return `${name} is a video — use Audio for videos`;
    return `${name} is not a picture — choose a PNG, JPEG or WebP image`;
  }
  if (info.kind === 'video' && info.width > 0 && info.height > 0) return null;
  if (info.kind === 'audio') return `${name} has no picture — drop it on Audio`;
  if (info.kind === 'image') return `${name} is a picture — use Image + Audio for pictures`;
  return `${name} is not a video — choose an MP4, MOV, MKV, WebM or AVI file`;
}

/** The slot a probed file fits best in the `kind` editor, or null when it fits neither. */
export function slotFor(kind: EditorKind, info: MediaInfo): Slot | null {
  if (kind === 'image') {
    if (info.kind === 'image') return 'primary';
    if (info.hasAudio) return 'audio';
    return null;
  }
  if (info.kind === 'video') return 'primary';
  if (info.hasAudio) return 'audio';
  return null;
}

/** The sentence for a file the probe could not read at all. */
export function unreadable(kind: EditorKind, slot: Slot | null, name: string): string {
  if (slot === 'audio') return `${name} cannot be read as sound — choose ${SOUND_TYPES}`;
  if (slot === 'primary' && kind === 'image') return `${name} cannot be read as a picture — choose a PNG, JPEG or WebP image`;
  if (slot === 'primary') return `${name} cannot be read as a video — choose an MP4, MOV, MKV, WebM or AVI file`;
  return `${name} cannot be read — choose ${kind === 'image' ? 'a picture' : 'a video'} or a sound file`;
}

/**
 * An error text split for the screen: the sentence a person reads and the
 * technical rest for the "Details" disclosure. Backend refusals put their
 * cause on the lines after the sentence; a bare technical text ("ffmpeg
 * failed: …") gets a plain sentence and goes to the details whole.
 */
export function splitError(text: string, fallback: string): { message: string; details: string } {
  const firstBreak = text.indexOf('\n');
  const first = firstBreak < 0 ? text : text.slice(0, firstBreak);
  const rest = firstBreak < 0 ? '' : text.slice(firstBreak + 1).trim();
  // Sentences begin with a capital or a file name; technical texts start lower-case with a cause after a colon.
  if (/^[a-z][a-z0-9 ]*: /.test(first) || /ffmpeg version/i.test(text) || first.length > 240) {
    return { message: fallback, details: text.trim() };
  }
  return { message: first, details: rest };
}
