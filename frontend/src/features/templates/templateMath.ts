// The template screen's rules, pure: durations, labels, what a render request
// carries, how assets follow the image list, where a dropped file goes, and
// the texts of the preview's drop overlay and toasts.
import type { TemplateRenderRequest } from '../../bridge/records';
import { CROP_PRESETS, type CropPreset } from '../../components/crop/crop';
import { fileName, slug, suggestedFileName } from '../../components/format';
import type { SoundMix } from '../../components/MusicBed/musicBed';
import { FPS, type FieldSpec, type MediaKind, type Props, type TemplateDef, type TemplateId } from './definitions';

const WRITTEN_WITHOUT_SPACES = /[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Thai}\p{Script=Lao}\p{Script=Khmer}\p{Script=Myanmar}]/u;

/**
 * Words of a caption as the renderer counts and highlights them: the trimmed
 * text split at runs of white space, and a piece in a script written without
 * spaces (Chinese, Japanese, Thai, …) counted by its dictionary words (the
 * same ICU word boundaries the renderer uses; punctuation counts with a word).
 */
export function countWords(text: string): number {
  const t = text.trim();
  if (!t) return 0;
  let words = 0;
  for (const piece of t.split(/\s+/u)) {
    if (!WRITTEN_WITHOUT_SPACES.test(piece) || typeof Intl.Segmenter !== 'function') {
      words += 1;
      continue;
    }
    let inPiece = 0;
    for (const segment of new Intl.Segmenter(undefined, { granularity: 'word' }).segment(piece)) if (segment.isWordLike) inPiece += 1;
    words += Math.max(1, inPiece);
  }
  return words;
}

const num = (v: unknown, fallback: number) => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);

/**
 * The derived duration in seconds, or null for a template with a duration of
 * its own. `mediaSeconds`: the length of Animated Caption's video or sound,
 * or of the song a slideshow is fitted to.
 */
export function derivedDuration(id: TemplateId, props: Props, mediaSeconds = 0): number | null {
  if (id === 'AnimatedCaption') {
    // Over a video or a sound the caption lasts as long as the media.
    if (mediaSeconds > 0 && (props.videoPath || props.audioPath)) return mediaSeconds;
    const words = countWords(typeof props.caption === 'string' ? props.caption : '');
    return Math.max(2, (words * num(props.wordDuration, 8) + 30) / 30);
  }
  if (id === 'WaveformVisualizer') {
    // A part of a long sound: the video is as long as the part.
    const length = num(props.segmentLength, 0);
    return length > 0 && props.audioPath ? length : null;
  }
  if (id === 'KenBurnsSlideshow') {
    // Fitted to the song, the pictures last as long as it does.
    if (props.fitToSong === 'pictures' && mediaSeconds > 0 && props.audioPath) return mediaSeconds;
    const images = Array.isArray(props.images) ? props.images.filter((p) => typeof p === 'string' && p !== '') : [];
    const n = Math.max(1, images.length);
    return Math.max(2, n * num(props.secondsPerImage, 3) - (n - 1) * num(props.transitionDuration, 0.6));
  }
  return null;
}

/** Frames sent to the renderer for a duration in seconds. */
export function durationInFrames(seconds: number): number {
  return Math.max(30, Math.round(seconds * FPS));
}

/** A field's label: its own, else its name split before capitals (imagePath → Image Path). */
export function fieldLabel(field: FieldSpec): string {
  if (field.label) return field.label;
  const spaced = field.name.replace(/([A-Z])/g, ' $1');
  return spaced.charAt(0).toUpperCase() + spaced.slice(1);
}

/** An option as its button shows it: first letter capitalised. */
export function optionLabel(option: string): string {
  return option.charAt(0).toUpperCase() + option.slice(1);
}

/** The slider step of a number field. */
export function fieldStep(field: Extract<FieldSpec, { kind: 'number' }>): number {
  return field.step ?? (field.max <= 10 ? 0.1 : 1);
}

/**
 * The format presets a template may use. "16:9 X" is 675 px high, which the
 * renderer refuses for every template (heights must be even), so it is not offered.
 */
export const TEMPLATE_PRESETS: readonly CropPreset[] = CROP_PRESETS.filter((p) => p.outW % 2 === 0 && p.outH % 2 === 0);

export function presetByLabel(label: string): CropPreset {
  return TEMPLATE_PRESETS.find((p) => p.label === label) ?? TEMPLATE_PRESETS[0];
}

export type Assets = Record<string, string>;

/** The properties a render sends: asset fields stay out, and so does an image list wholly carried by assets. */
export function propsToSend(props: Props, assets: Assets): Props {
  const out: Props = {};
  for (const [name, value] of Object.entries(props)) {
    if (name in assets) continue;
    if (Array.isArray(value) && value.length > 0 && value.every((_, k) => `${name}.${k}` in assets)) continue;
    out[name] = value;
  }
  // The video's own sound can be kept only while there is a video.
  if (out.keepOriginal === true && !assets.videoPath) out.keepOriginal = false;
  return out;
}

/** The music bed's properties as the shared controls show them (levels in percent). */
export function musicBedOf(props: Props): SoundMix {
  const fill = props.musicFill === 'silence' ? 'silence' : 'loop';
  return {
    keepOriginal: props.keepOriginal === true,
    originalPercent: Math.round(num(props.originalVolume, 1) * 100),
    duckingPercent: Math.round(num(props.ducking, 0.8) * 100),
    fadeIn: num(props.fadeIn, 0),
    fadeOut: num(props.fadeOut, 0),
    fill,
  };
}

/** A change of the shared controls as the template's properties. */
export function musicBedProps(change: Partial<SoundMix>): Props {
  const out: Props = {};
  if (change.keepOriginal !== undefined) out.keepOriginal = change.keepOriginal;
  if (change.originalPercent !== undefined) out.originalVolume = change.originalPercent / 100;
  if (change.duckingPercent !== undefined) out.ducking = change.duckingPercent / 100;
  if (change.fadeIn !== undefined) out.fadeIn = change.fadeIn;
  if (change.fadeOut !== undefined) out.fadeOut = change.fadeOut;
  if (change.fill !== undefined) out.musicFill = change.fill === 'silence' ? 'silence' : 'loop';
  return out;
}

/**
 * Whether a field is shown: a slideshow fitted to its song ("pictures")
 * takes each picture's time from the song, so its seconds per image are not
 * asked for.
 */
export function fieldShown(def: TemplateDef, field: FieldSpec, props: Props, assets: Assets): boolean {
  if (def.id === 'KenBurnsSlideshow' && field.name === 'secondsPerImage') return !(props.fitToSong === 'pictures' && assets.audioPath);
  return true;
}

/** Removes element `index` of list `field`: later assets move down one index. */
export function removeListEntry(props: Props, assets: Assets, field: string, index: number): { props: Props; assets: Assets } {
  const list = Array.isArray(props[field]) ? [...(props[field] as string[])] : [];
  list.splice(index, 1);
  const prefix = `${field}.`;
  const next: Assets = {};
  for (const [key, path] of Object.entries(assets)) {
    if (!key.startsWith(prefix)) {
      next[key] = path;
      continue;
    }
    const k = Number(key.slice(prefix.length));
    if (!Number.isInteger(k) || k === index) continue;
    next[k > index ? `${prefix}${k - 1}` : key] = path;
  }
  return { props: { ...props, [field]: list }, assets: next };
}

/** Sets element `index` of list `field` (appending when it is the list's length). */
export function setListEntry(props: Props, assets: Assets, field: string, index: number, path: string): { props: Props; assets: Assets } {
  const list = Array.isArray(props[field]) ? [...(props[field] as string[])] : [];
  list[index] = path;
  for (let i = 0; i < list.length; i++) if (list[i] === undefined) list[i] = '';
  return { props: { ...props, [field]: list }, assets: { ...assets, [`${field}.${index}`]: path } };
}

/** Sets or clears a single asset field. */
export function setSingleAsset(props: Props, assets: Assets, field: string, path: string): { props: Props; assets: Assets } {
  const next = { ...assets };
  if (path) next[field] = path;
  else delete next[field];
  return { props: { ...props, [field]: path }, assets: next };
}

export interface Slot {
  field: string;
  media: MediaKind;
  list: boolean;
}

/** The template's media slots, in form order. */
export function mediaSlots(def: TemplateDef): Slot[] {
  return def.fields.flatMap((f) => (f.kind === 'asset' || f.kind === 'assetList' ? [{ field: f.name, media: f.media, list: f.kind === 'assetList' }] : []));
}

export function slotKinds(def: TemplateDef): MediaKind[] {
  return [...new Set(mediaSlots(def).map((s) => s.media))];
}

const AUDIO_TYPES = new Set(['audio/wave', 'audio/vnd.wave', 'audio/x-wav', 'audio/x-flac', 'audio/x-m4a', 'audio/x-aiff', 'audio/aiff', 'audio/mpeg3']);
export const EXTENSIONS: Record<MediaKind, readonly string[]> = {
  image: ['png', 'jpg', 'jpeg', 'webp', 'gif', 'avif', 'bmp', 'heic', 'tiff'],
  video: ['mp4', 'mov', 'webm', 'mkv', 'avi', 'm4v'],
  audio: ['mp3', 'wav', 'wave', 'm4a', 'flac', 'ogg', 'oga', 'aac', 'opus', 'aif', 'aiff', 'caf'],
};

/** The kind of a file from its media type, else its extension; null when unknown. */
export function mediaKindOf(name: string, type = ''): MediaKind | null {
  const t = type.toLowerCase();
  if (t.startsWith('image/')) return 'image';
  if (t.startsWith('video/')) return 'video';
  if (t.startsWith('audio/') || AUDIO_TYPES.has(t)) return 'audio';
  const base = fileName(name);
  const dot = base.lastIndexOf('.');
  const ext = dot >= 0 ? base.slice(dot + 1).toLowerCase() : '';
  for (const kind of ['image', 'video', 'audio'] as const) if (EXTENSIONS[kind].includes(ext)) return kind;
  return null;
}

export type Assignment = { ok: true; props: Props; assets: Assets; field: string } | { ok: false; message: string };

/** Puts a dropped file into the template's slot for its kind, or says why it does not fit. */
export function assignDrop(def: TemplateDef, props: Props, assets: Assets, path: string, name: string, type = ''): Assignment {
  const kind = mediaKindOf(name, type);
  if (!kind) return { ok: false, message: `Unsupported file type: ${name}` };
  const slots = mediaSlots(def).filter((s) => s.media === kind);
  if (slots.length === 0) return { ok: false, message: `${kind} files don't fit this template (expects ${slotKinds(def).join(' / ')})` };
  const list = slots.find((s) => s.list);
  if (list) {
    const length = Array.isArray(props[list.field]) ? (props[list.field] as string[]).length : 0;
    return { ok: true, ...setListEntry(props, assets, list.field, length, path), field: list.field };
  }
  const slot = slots.find((s) => !(s.field in assets)) ?? slots[0];
  return { ok: true, ...setSingleAsset(props, assets, slot.field, path), field: slot.field };
}

export function addedMessage(name: string, field: string): string {
  return `Added ${name} → ${field}`;
}

/** The drop overlay's title and hint while files are dragged over the preview. */
export function dropOverlayText(def: TemplateDef, firstKind: MediaKind | null): { title: string; hint: string; supported: boolean } {
  const kinds = slotKinds(def);
  if (firstKind && !kinds.includes(firstKind)) {
    return { title: 'Not supported', hint: `This template doesn't accept ${firstKind} files`, supported: false };
  }
  const slots = mediaSlots(def);
  const target = slots.length > 1 ? 'an asset' : slots[0]?.field ?? 'an asset';
  return { title: 'Drop to add to template', hint: `Drop ${kinds.join(' / ')} to use as ${target}`, supported: true };
}

/** How long a toast stays, in milliseconds. */
export const TOAST_MS = 2400;

/** The colour a picker shows: the first seven characters of a "#" value, else the field's default. */
export function pickerColor(value: unknown, fallback: string): string {
  return typeof value === 'string' && value.startsWith('#') ? value.slice(0, 7) : fallback;
}

export type RenderRequest = TemplateRenderRequest;

const MEDIA_NAMES: Record<MediaKind, string> = { image: 'an image', video: 'a video', audio: 'an audio file' };

/**
 * What a render still needs before it can start: "Add an audio file to render
 * this template" while a required asset (or every entry of a required list) is
 * missing; null when nothing is.
 */
export function missingForRender(def: TemplateDef, assets: Assets): string | null {
  for (const f of def.fields) {
    if (f.kind === 'asset' && f.required && !assets[f.name]) return `Add ${MEDIA_NAMES[f.media]} to render this template`;
    if (f.kind === 'assetList' && f.required && !Object.keys(assets).some((k) => k.startsWith(`${f.name}.`) && assets[k]))
      return `Add ${MEDIA_NAMES[f.media]} to render this template`;
  }
  return null;
}

/** What a render of each template is called after its input's name. */
const RENDER_WORD: Record<TemplateId, string> = {
  TextOverlay: 'text',
  AnimatedCaption: 'captions',
  KenBurnsSlideshow: 'slideshow',
  WaveformVisualizer: 'audiogram',
};

/**
 * The file name a render is offered under: its main input's name and what
 * the template makes of it ("episode-12.mp3" → "episode-12-audiogram.mp4");
 * a text overlay without a picture is named after its first words.
 */
export function renderFileName(def: TemplateDef, props: Props, assets: Assets): string {
  const firstImage = Array.isArray(props.images) ? (props.images as string[]).find(Boolean) : undefined;
  const main: Record<TemplateId, string | undefined> = {
    TextOverlay: assets.imagePath,
    AnimatedCaption: assets.videoPath ?? assets.audioPath,
    KenBurnsSlideshow: firstImage ?? assets['images.0'],
    WaveformVisualizer: assets.audioPath,
  };
  let input = main[def.id] ?? '';
  if (!input && def.id === 'TextOverlay' && typeof props.text === 'string') input = props.text.split(/\s+/).filter(Boolean).slice(0, 4).join(' ');
  return suggestedFileName(input, RENDER_WORD[def.id], slug(def.label));
}

export function buildRequest(def: TemplateDef, props: Props, assets: Assets, presetLabel: string, seconds: number): RenderRequest {
  const p = presetByLabel(presetLabel);
  return {
    compositionId: def.id,
    templateId: def.id,
    quality: 'medium',
    props: propsToSend(props, assets),
    assets: { ...assets },
    outputName: '',
    codec: 'h264',
    width: p.outW,
    height: p.outH,
    fps: FPS,
    durationInFrames: durationInFrames(seconds),
  };
}

/** One render of "Render for all these files": its label and request. */
export interface BatchRender {
  label: string;
  request: RenderRequest;
}

/**
 * "Render for all these files": the template as it is, once for each file in
 * the slot the file fits (as a drop would put it), each with an output name of
 * its own. A template that takes its length from its media gets duration 0:
 * the render takes that file's own. Files that do not fit, or leave the
 * template incomplete, are refused with the sentence a drop would show.
 */
export function batchRenders(
  def: TemplateDef,
  props: Props,
  assets: Assets,
  presetLabel: string,
  seconds: number,
  files: { path: string; name: string }[],
): { renders: BatchRender[]; refused: string[] } {
  const renders: BatchRender[] = [];
  const refused: string[] = [];
  const taken = new Map<string, number>();
  for (const file of files) {
    const a = assignDrop(def, props, assets, file.path, file.name);
    if (!a.ok) {
      refused.push(a.message);
      continue;
    }
    const missing = missingForRender(def, a.assets);
    if (missing) {
      refused.push(`${file.name}: ${missing}`);
      continue;
    }
    const request = buildRequest(def, a.props, a.assets, presetLabel, seconds);
    if (def.derived && (a.assets.videoPath || a.assets.audioPath)) request.durationInFrames = 0;
    let name = renderFileName(def, a.props, a.assets);
    const n = (taken.get(name) ?? 0) + 1;
    taken.set(name, n);
    if (n > 1) name = name.replace(/\.mp4$/, `-${n}.mp4`);
    request.outputName = name;
    renders.push({ label: `${def.label}: ${file.name}`, request });
  }
  return { renders, refused };
}
