// The four template videos as the screen knows them: label, description,
// format preset, duration, the property schema the form is generated from,
// and the initial properties ("Reset template" restores them). Pure data.

export type TemplateId = 'TextOverlay' | 'AnimatedCaption' | 'KenBurnsSlideshow' | 'WaveformVisualizer';
export type MediaKind = 'image' | 'video' | 'audio';

/**
 * `group` "musicBed": the field is one of the music bed's, which the form
 * shows together with the shared music-bed controls (the Audio editor's).
 */
export type FieldSpec = (
  | { name: string; kind: 'text'; label?: string }
  | { name: string; kind: 'longText'; label?: string }
  | { name: string; kind: 'number'; label?: string; min: number; max: number; step?: number }
  /** `hint`: a one-line explanation shown under the choice. */
  | { name: string; kind: 'choice'; label?: string; options: readonly string[]; hint?: string }
  | { name: string; kind: 'boolean'; label?: string }
  | { name: string; kind: 'color'; label?: string; default: string }
  | { name: string; kind: 'asset'; label?: string; media: MediaKind; required?: boolean }
  | { name: string; kind: 'assetList'; label?: string; media: MediaKind; required?: boolean }
  /** A part of the sound in `asset`: the properties segmentStart and segmentLength (seconds; 0 = the whole sound from its start). */
  | { name: string; kind: 'segment'; label?: string; asset: string }
) & { group?: 'musicBed' };

export type PropValue = string | number | boolean | string[] | null;
export type Props = Record<string, PropValue>;

export interface TemplateDef {
  id: TemplateId;
  label: string;
  description: string;
  preset: string;
  /** Seconds; for a derived duration the value before the first recalculation. */
  duration: number;
  derived: boolean;
  fields: readonly FieldSpec[];
  initial: () => Props;
}

/** The loudness choice of every template with sound ("off" = as recorded). */
export const LOUDNESS_FIELD: FieldSpec = {
  name: 'loudness',
  kind: 'choice',
  label: 'Loudness',
  options: ['off', 'social', 'podcast'],
  hint: 'Evens out the sound: social −14 LUFS (feeds), podcast −16 LUFS, true peak at most −1 dBTP.',
};

/** What the text of a template does with a word wider than a line. */
export const LONG_WORDS_FIELD: FieldSpec = {
  name: 'longWords',
  kind: 'choice',
  label: 'Long words',
  options: ['reduce', 'break'],
  hint: 'A word wider than the frame: reduce draws the text smaller until it fits, break splits the word across lines.',
};

/**
 * The music bed of Animated Caption (its audio file under the video): the
 * video's own sound kept at a level, the music's level, part, fades and fill,
 * and the ducking. Their initial values render exactly what the template did
 * before it had them.
 */
const MUSIC_BED_FIELDS: readonly FieldSpec[] = [
  { name: 'keepOriginal', kind: 'boolean', label: 'Keep original sound', group: 'musicBed' },
  { name: 'originalVolume', kind: 'number', label: 'Original level', min: 0, max: 2, step: 0.05, group: 'musicBed' },
  { name: 'ducking', kind: 'number', label: 'Ducking', min: 0, max: 1, step: 0.05, group: 'musicBed' },
  { name: 'musicVolume', kind: 'number', label: 'Music level', min: 0, max: 2, step: 0.05, group: 'musicBed' },
  { name: 'musicStart', kind: 'number', label: 'Music from (s)', min: 0, max: 36000, step: 0.5, group: 'musicBed' },
  { name: 'musicEnd', kind: 'number', label: 'Music to (s)', min: 0, max: 36000, step: 0.5, group: 'musicBed' },
  { name: 'fadeIn', kind: 'number', label: 'Fade in (s)', min: 0, max: 30, step: 0.5, group: 'musicBed' },
  { name: 'fadeOut', kind: 'number', label: 'Fade out (s)', min: 0, max: 30, step: 0.5, group: 'musicBed' },
  { name: 'musicFill', kind: 'choice', label: 'Music shorter than the video', options: ['loop', 'silence'], group: 'musicBed' },
];
const MUSIC_BED_INITIAL: Props = {
  keepOriginal: false,
  originalVolume: 1,
  ducking: 0.8,
  musicVolume: 1,
  musicStart: 0,
  musicEnd: 0,
  fadeIn: 0,
  fadeOut: 0,
  musicFill: 'loop',
};
/**
 * Fades on a template's own sound: the waveform's (its sound is its subject,
 * so no music goes under it) and the slideshow's song.
 */
const SOUND_FADE_FIELDS: readonly FieldSpec[] = [
  { name: 'fadeIn', kind: 'number', label: 'Fade in (s)', min: 0, max: 30, step: 0.5, group: 'musicBed' },
  { name: 'fadeOut', kind: 'number', label: 'Fade out (s)', min: 0, max: 30, step: 0.5, group: 'musicBed' },
];

export const TEMPLATES: readonly TemplateDef[] = [
  {
    id: 'TextOverlay',
    label: 'Text Overlay',
    description: 'Animated headline or quote, optional Ken Burns image background.',
    preset: '1:1',
    duration: 5,
    derived: false,
    fields: [
      // A text area, not a single line: the headline's default has two lines,
      // which a single-line field would join on the first edit.
      { name: 'text', kind: 'longText', label: 'Text' },
      { name: 'fontSize', kind: 'number', label: 'Font size', min: 24, max: 220, step: 2 },
      { name: 'fontWeight', kind: 'choice', label: 'Font weight', options: ['400', '600', '700', '800', '900'] },
      { name: 'textAlign', kind: 'choice', label: 'Text align', options: ['left', 'center', 'right'] },
      { name: 'gradient', kind: 'boolean', label: 'Gradient text' },
      { name: 'gradientFrom', kind: 'color', label: 'Gradient from', default: '#64ffda' },
      { name: 'gradientTo', kind: 'color', label: 'Gradient to', default: '#48b8e0' },
      { name: 'textColor', kind: 'color', label: 'Text color', default: '#ffffff' },
      { name: 'backgroundColor', kind: 'color', label: 'Background', default: '#0d1117' },
      { name: 'imagePath', kind: 'asset', media: 'image' },
      { name: 'kenBurns', kind: 'boolean', label: 'Ken Burns zoom' },
      LONG_WORDS_FIELD,
    ],
    initial: () => ({
      text: 'Make videos\nwith Reelvane',
      fontSize: 132,
      fontWeight: '800',
      textAlign: 'center',
      gradient: true,
      gradientFrom: '#64ffda',
      gradientTo: '#48b8e0',
      textColor: '#ffffff',
      backgroundColor: '#0f1523',
      imagePath: '',
      kenBurns: true,
      longWords: 'reduce',
    }),
  },
  {
    id: 'AnimatedCaption',
    label: 'Animated Caption',
    description: 'Word-by-word caption burn-in with TikTok, Reels, Minimal, and Subtitle styles.',
    preset: '9:16',
    duration: 5,
    derived: true,
    fields: [
      { name: 'videoPath', kind: 'asset', media: 'video' },
      { name: 'audioPath', kind: 'asset', media: 'audio' },
      ...MUSIC_BED_FIELDS,
      { name: 'caption', kind: 'longText', label: 'Caption text' },
      { name: 'style', kind: 'choice', label: 'Caption style', options: ['tiktok', 'reels', 'minimal', 'subtitle'] },
      { name: 'position', kind: 'choice', label: 'Position', options: ['top', 'middle', 'bottom'] },
      { name: 'highlightColor', kind: 'color', label: 'Highlight color', default: '#ffd93d' },
      { name: 'baseColor', kind: 'color', label: 'Word color', default: '#ffffff' },
      { name: 'backgroundColor', kind: 'color', label: 'BG (no video)', default: '#000000' },
      { name: 'wordDuration', kind: 'number', label: 'Frames per word', min: 3, max: 30, step: 1 },
      LONG_WORDS_FIELD,
      LOUDNESS_FIELD,
    ],
    initial: () => ({
      caption: 'Animated captions made with Reelvane',
      style: 'reels',
      position: 'middle',
      highlightColor: '#ffd93d',
      baseColor: '#ffffff',
      backgroundColor: '#000000',
      wordDuration: 8,
      videoPath: '',
      audioPath: '',
      longWords: 'reduce',
      loudness: 'off',
      ...MUSIC_BED_INITIAL,
    }),
  },
  {
    id: 'KenBurnsSlideshow',
    label: 'Slideshow (Ken Burns)',
    description: 'Multi-image slideshow with pan, zoom, and crossfade or slide transitions.',
    preset: '1:1',
    duration: 3,
    derived: true,
    fields: [
      { name: 'images', kind: 'assetList', label: 'Images', media: 'image', required: true },
      { name: 'audioPath', kind: 'asset', label: 'Audio', media: 'audio' },
      ...SOUND_FADE_FIELDS,
      { name: 'secondsPerImage', kind: 'number', label: 'Seconds per image', min: 1, max: 8, step: 0.5 },
      {
        name: 'fitToSong',
        kind: 'choice',
        label: 'Fit to the song',
        options: ['off', 'pictures', 'song'],
        hint: 'Pictures: their times spread over the whole song. Song: the song cut where the pictures end. Either fades the music out at the end.',
      },
      { name: 'transitionDuration', kind: 'number', label: 'Transition seconds', min: 0.2, max: 2, step: 0.1 },
      { name: 'transitionType', kind: 'choice', label: 'Transition type', options: ['fade', 'slide'] },
      { name: 'zoomAmount', kind: 'number', label: 'Zoom amount', min: 0, max: 0.5, step: 0.05 },
      { name: 'backgroundColor', kind: 'color', label: 'Letterbox color', default: '#000000' },
      { name: 'vignette', kind: 'boolean', label: 'Vignette overlay' },
      {
        name: 'motion',
        kind: 'choice',
        label: 'Zoom motion',
        options: ['smooth', 'classic'],
        hint: 'Smooth glides in sub-pixel steps; classic moves in whole pixels.',
      },
      LOUDNESS_FIELD,
    ],
    initial: () => ({
      images: [],
      audioPath: '',
      secondsPerImage: 3,
      fitToSong: 'off',
      transitionDuration: 0.6,
      transitionType: 'fade',
      zoomAmount: 0.15,
      backgroundColor: '#000000',
      vignette: true,
      motion: 'smooth',
      loudness: 'off',
      fadeIn: 0,
      fadeOut: 0,
    }),
  },
  {
    id: 'WaveformVisualizer',
    label: 'Waveform Visualizer',
    description: 'Web Audio bars or radial visualization with an optional album cover.',
    preset: '1:1',
    duration: 6,
    derived: false,
    fields: [
      { name: 'audioPath', kind: 'asset', label: 'Audio file', media: 'audio', required: true },
      { name: 'segment', kind: 'segment', label: 'Part of the sound', asset: 'audioPath' },
      ...SOUND_FADE_FIELDS,
      { name: 'coverImage', kind: 'asset', label: 'Cover image', media: 'image' },
      { name: 'mode', kind: 'choice', label: 'Visualization', options: ['bars', 'circle'] },
      { name: 'barCount', kind: 'number', label: 'Number of bars', min: 16, max: 256, step: 8 },
      { name: 'smoothing', kind: 'number', label: 'Smoothing', min: 0.1, max: 0.95, step: 0.05 },
      { name: 'amplitude', kind: 'number', label: 'Amplitude', min: 0.5, max: 6, step: 0.1 },
      { name: 'primaryColor', kind: 'color', label: 'Bar color', default: '#64ffda' },
      { name: 'secondaryColor', kind: 'color', label: 'Bar gradient end', default: '#48b8e0' },
      { name: 'backgroundColor', kind: 'color', label: 'Background', default: '#0d1117' },
      { name: 'title', kind: 'text', label: 'Title (optional)' },
      LOUDNESS_FIELD,
    ],
    initial: () => ({
      audioPath: '',
      coverImage: '',
      mode: 'bars',
      barCount: 64,
      smoothing: 0.7,
      amplitude: 2.5,
      primaryColor: '#64ffda',
      secondaryColor: '#48b8e0',
      backgroundColor: '#0d1117',
      title: '',
      loudness: 'off',
      fadeIn: 0,
      fadeOut: 0,
      segmentStart: 0,
      segmentLength: 0,
    }),
  },
];

/** The longest segment of a sound a waveform video shows, and the latest start the renderer takes (seconds). */
export const MAX_SEGMENT_LENGTH = 600;
export const MAX_SEGMENT_START = 360000;

export function templateById(id: TemplateId): TemplateDef {
  const def = TEMPLATES.find((t) => t.id === id);
  if (!def) throw new Error(`unknown template ${id}`);
  return def;
}

/**
 * What each form drop zone accepts. GIF is not offered: the renderer refuses
 * it for every image slot, so choosing one could only fail later.
 */
export const ACCEPT: Record<MediaKind, Record<string, string[]>> = {
  image: { 'image/*': ['.png', '.jpg', '.jpeg', '.webp'] },
  video: { 'video/*': ['.mp4', '.mov', '.webm', '.mkv'] },
  audio: { 'audio/*': ['.mp3', '.wav', '.m4a', '.flac', '.ogg', '.aac'] },
};

/** The frame rate of every template video. */
export const FPS = 30;
