// An editor's work as it is kept above the screen and saved between runs:
// the record, its saved form and how a saved form is read back. Pure.
import type { Loudness, Quality } from '../../bridge/records';
import type { Crop } from '../../components/crop/crop';
import { CROP_PRESETS } from '../../components/crop/crop';
import type { WorkCodec } from '../../shared/work';
import { decodeMix, emptyMix, type SoundMix } from './soundMix';

export interface PrimaryFile {
  path: string;
  name: string;
  /** Stream address of the image or video; "" until known. */
  url: string;
  poster: string;
  width: number;
  height: number;
  duration: number;
  peaks: number[];
  start: number;
  end: number;
  /** The file's info has arrived (export waits for it). */
  ready: boolean;
  /** A video with a sound of its own (known once ready). */
  hasAudio?: boolean;
}

export interface AudioFile {
  path: string;
  name: string;
  url: string;
  duration: number;
  peaks: number[];
  start: number;
  end: number;
  ready: boolean;
}

export interface Version {
  id: string;
  path: string;
  thumbnail: string;
  label: string;
  prompt: string;
  created: number;
}

export interface EditorDoc {
  primary: PrimaryFile;
  audio: AudioFile;
  crop: Crop | null;
  preset: string | null;
  volumePercent: number;
  quality: Quality;
  loudness: Loudness;
  /** The Audio editor's mix of the video's own sound and the music. */
  mix: SoundMix;
  versions: { list: Version[]; active: string };
  refinePrompt: string;
  /** The message under the export button; not an edit (undo keeps it). */
  error: string | null;
}

export const emptyPrimary: PrimaryFile = { path: '', name: '', url: '', poster: '', width: 0, height: 0, duration: 0, peaks: [], start: 0, end: 0, ready: false };
export const emptyAudio: AudioFile = { path: '', name: '', url: '', duration: 0, peaks: [], start: 0, end: 0, ready: false };

export function emptyEditor(): EditorDoc {
  return {
    primary: emptyPrimary,
    audio: emptyAudio,
    crop: null,
    preset: null,
    volumePercent: 110,
    quality: 'high',
    loudness: 'off',
    mix: emptyMix,
    versions: { list: [], active: '' },
    refinePrompt: '',
    error: null,
  };
}

/** Whether the screen holds anything worth asking about before it is cleared. */
export function hasWork(d: EditorDoc): boolean {
  return d.primary.path !== '' || d.audio.path !== '';
}

const QUALITIES: readonly Quality[] = ['high', 'medium', 'fast'];
const LOUDNESS: readonly Loudness[] = ['off', 'social', 'podcast'];

const isObj = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === 'object' && !Array.isArray(v);
const isNum = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const isStr = (v: unknown): v is string => typeof v === 'string';

function encode(d: EditorDoc): Record<string, unknown> {
  const file = (f: { path: string; name: string; start: number; end: number }) => ({ path: f.path, name: f.name, start: f.start, end: f.end });
  return {
    primary: file(d.primary),
    audio: file(d.audio),
    crop: d.crop,
    preset: d.preset,
    volumePercent: d.volumePercent,
    quality: d.quality,
    loudness: d.loudness,
    mix: d.mix,
    versions: { list: d.versions.list.map(({ id, path, label, prompt, created }) => ({ id, path, label, prompt, created })), active: d.versions.active },
    refinePrompt: d.refinePrompt,
  };
}

function decode(saved: Record<string, unknown>): { state: EditorDoc; problems: string[] } {
  const d = emptyEditor();
  const problems: string[] = [];
  const file = <F extends PrimaryFile | AudioFile>(raw: unknown, empty: F, what: string): F => {
    if (raw === undefined) return empty;
    if (!isObj(raw) || !isStr(raw.path) || (raw.name !== undefined && !isStr(raw.name))) {
      problems.push(what);
      return empty;
    }
    const start = isNum(raw.start) && raw.start >= 0 ? raw.start : 0;
    const end = isNum(raw.end) && raw.end > start ? raw.end : 0;
    return { ...empty, path: raw.path, name: isStr(raw.name) && raw.name ? raw.name : raw.path.split('/').pop() ?? '', start, end };
  };
  d.primary = file(saved.primary, emptyPrimary, 'the picture or video');
  d.audio = file(saved.audio, emptyAudio, 'the audio');
  if (saved.crop !== undefined && saved.crop !== null) {
    const c = saved.crop;
    if (isObj(c) && isNum(c.x) && isNum(c.y) && isNum(c.w) && isNum(c.h) && c.w > 0 && c.h > 0) {
      d.crop = { x: c.x, y: c.y, w: c.w, h: c.h, ...(isNum(c.outW) && isNum(c.outH) ? { outW: c.outW, outH: c.outH } : {}) };
    } else problems.push('the crop');
  }
  if (saved.preset !== undefined && saved.preset !== null) {
    if (isStr(saved.preset) && CROP_PRESETS.some((p) => p.label === saved.preset)) d.preset = saved.preset;
    else problems.push('the crop preset');
  }
  if (saved.volumePercent !== undefined) {
    if (isNum(saved.volumePercent) && saved.volumePercent >= 0 && saved.volumePercent <= 200) d.volumePercent = Math.round(saved.volumePercent / 5) * 5;
    else problems.push('the volume');
  }
  if (saved.quality !== undefined) {
    if (QUALITIES.includes(saved.quality as Quality)) d.quality = saved.quality as Quality;
    else problems.push('the quality');
  }
  if (saved.loudness !== undefined) {
    if (LOUDNESS.includes(saved.loudness as Loudness)) d.loudness = saved.loudness as Loudness;
    else problems.push('the loudness');
  }
  d.mix = decodeMix(saved.mix, problems);
  if (saved.versions !== undefined) {
    const v = saved.versions;
    const list = isObj(v) && Array.isArray(v.list) ? v.list : null;
    if (list && list.every((e) => isObj(e) && isStr(e.id) && isStr(e.path))) {
      d.versions = {
        list: list.map((e) => {
          const r = e as Record<string, unknown>;
          return { id: r.id as string, path: r.path as string, thumbnail: '', label: isStr(r.label) ? r.label : '', prompt: isStr(r.prompt) ? r.prompt : '', created: isNum(r.created) ? r.created : 0 };
        }),
        active: isObj(v) && isStr(v.active) ? v.active : '',
      };
    } else problems.push('the version history');
  }
  if (isStr(saved.refinePrompt)) d.refinePrompt = saved.refinePrompt;
  return { state: d, problems };
}

export const editorCodec: WorkCodec<EditorDoc> = {
  initial: emptyEditor,
  encode,
  decode,
  carry: (present, restored) => ({ ...restored, error: present.error }),
};

/**
 * What an export's file name adds to the input's name: the preset's size, or
 * for a video without one "new-audio", so that the export never offers the
 * input's own name.
 */
export function formatLabel(kind: 'image' | 'video', preset: string | null): string {
  if (preset) return preset;
  return kind === 'image' ? '' : 'new-audio';
}
