// Records the backend sends, as the front end reads them. Each record is
// described once by its defaults; `normalize` fills every declared field, so a
// missing string becomes "", a number 0, a boolean false and a list (also one
// sent as null) an empty list. The contract test (e2e/contract.test.mjs)
// checks these shapes against the answers of the real headless server.

type Shape = Record<string, string | number | boolean | readonly unknown[]>;

type Widen<T> = T extends string ? string : T extends number ? number : T extends boolean ? boolean : T;
export type RecordOf<S extends Shape> = { -readonly [K in keyof S]: Widen<S[K]> };

export function normalize<S extends Shape>(shape: S, value: unknown): RecordOf<S> {
  const source = value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
  const out: Record<string, unknown> = {};
  for (const [key, fallback] of Object.entries(shape)) {
    const v = source[key];
    if (Array.isArray(fallback)) out[key] = Array.isArray(v) ? v : [];
    else out[key] = typeof v === typeof fallback ? v : fallback;
  }
  return out as RecordOf<S>;
}

export const ffmpegStatusShape = {
  available: false,
  ffmpegPath: '',
  ffprobePath: '',
  state: '',
  phase: '',
  message: '',
  percent: 0,
  error: '',
  searched: [] as string[],
  warnings: [] as string[],
};
export type FFmpegStatus = RecordOf<typeof ffmpegStatusShape>;

export const mediaInfoShape = {
  duration: 0,
  width: 0,
  height: 0,
  hasAudio: false,
  hasVideo: false,
  audioOnly: false,
  /** "image", "video", "audio" or "" (nothing an editor can use). */
  kind: '',
  /** The size as stored; width and height are the size as shown (turned upright). */
  storedWidth: 0,
  storedHeight: 0,
  rotation: 0,
};
export type MediaInfo = RecordOf<typeof mediaInfoShape>;

/** The whole sound of a file at a glance (peak k from k × secondsPerPeak seconds). */
export interface WaveformOverview {
  duration: number;
  secondsPerPeak: number;
  peaks: number[];
}

export function normalizeWaveformOverview(raw: unknown): WaveformOverview {
  const r = normalize({ duration: 0, secondsPerPeak: 0, peaks: [] as unknown[] }, raw);
  return { duration: r.duration, secondsPerPeak: r.secondsPerPeak, peaks: r.peaks.map((v) => (typeof v === 'number' ? v : 0)) };
}

export const demoStateShape = {
  active: false,
  imagePath: '',
  imageURL: '',
  audioPath: '',
  audioURL: '',
  videoPath: '',
  videoURL: '',
  imageWidth: 0,
  imageHeight: 0,
  audioDuration: 0,
  audioWaveformPeaks: 0,
  videoDuration: 0,
  videoWaveformPeaks: 0,
};
export type DemoState = RecordOf<typeof demoStateShape>;

export const apiKeyStatusShape = { google: false, runway: false };
export type APIKeyStatus = RecordOf<typeof apiKeyStatusShape>;

/** The preferences as GetPreferences answers (a null recent list reads as empty). */
export const preferencesShape = {
  lastExportDir: '',
  defaultQuality: '',
  defaultVolume: 0,
  recentFiles: [] as string[],
  windowWidth: 0,
  windowHeight: 0,
  defaultOutputDir: '',
  defaultLoudness: '',
};
export type Preferences = RecordOf<typeof preferencesShape>;

export const omniSettingsShape = {
  defaultAspectRatio: '',
  defaultDuration: 0,
  avatarEnabled: false,
  avatarRefImagePath: '',
  avatarRefAudioPath: '',
};
export type OmniSettings = RecordOf<typeof omniSettingsShape>;

export const updateInfoShape = {
  version: '',
  releaseDate: '',
  releaseNotes: '',
  size: 0,
  downloadURL: '',
  checksum: '',
};
export type UpdateInfo = RecordOf<typeof updateInfoShape>;

/** Options of `VideoService.MakeVideoFromImage`. */
export interface ImageVideoOpts {
  imagePath: string;
  audioPath: string;
  outputPath: string;
  audioStart: number;
  audioEnd: number;
  cropX: number;
  cropY: number;
  cropW: number;
  cropH: number;
  outputW: number;
  outputH: number;
  volume: number;
  quality: Quality;
  /** Loudness normalisation; absent means off (the sound as recorded). */
  loudness?: Loudness;
  /** The sound's fades, seconds; absent: none. */
  fadeIn?: number;
  fadeOut?: number;
}

/** Options of `VideoService.ReplaceVideoAudio`. */
export interface ReplaceAudioOpts extends Omit<ImageVideoOpts, 'imagePath'> {
  videoPath: string;
  videoStart: number;
  videoEnd: number;
  /** The mix; every field absent: the audio file replaces the video's sound, as before. */
  keepOriginal?: boolean;
  originalVolume?: number;
  /** Music shorter than the video: absent ends the video with it. */
  musicFill?: 'loop' | 'silence';
  /** 0–1: how far the music dips under the video's own sound. */
  ducking?: number;
}

export type Quality = 'high' | 'medium' | 'fast';

/** "social": −14 LUFS, "podcast": −16 LUFS, true peak at most −1 dBTP. */
export type Loudness = 'off' | 'social' | 'podcast';



/** The request of `TemplateService.Render` and `TemplateService.PreviewFrame`. */
export interface TemplateRenderRequest {
  templateId: string;
  compositionId: string;
  quality: Quality;
  props: Record<string, unknown>;
  assets: Record<string, string>;
  outputName: string;
  codec: 'h264';
  width: number;
  height: number;
  fps: number;
  durationInFrames: number;
  /** Platform formats ("tiktok", "youtube", …) rendered from this one request in one job. */
  formats?: string[];
}

/** What `TemplateService.RenderFormats` made: one video per format, and the warnings to read before posting. */
export interface TemplateRenderResult {
  outputs: string[];
  warnings: string[];
}

export function normalizeRenderResult(raw: unknown): TemplateRenderResult {
  const r = normalize({ outputs: [] as unknown[], warnings: [] as unknown[] }, raw);
  const texts = (list: unknown[]) => list.filter((v): v is string => typeof v === 'string');
  return { outputs: texts(r.outputs), warnings: texts(r.warnings) };
}


/** One generated image (`GenAIService` image calls). */
export const genAIResultShape = { filePath: '', mimeType: '' };
export type GenAIResult = RecordOf<typeof genAIResultShape>;

export const imageModelShape = {
  id: '',
  name: '',
  description: '',
  maxResults: 0,
  aspectRatios: [] as string[],
  supportsEdit: false,
  supportsImage: false,
};
export type ImageModel = RecordOf<typeof imageModelShape>;

export const videoModelShape = { id: '', name: '', description: '', aspectRatios: [] as string[], durations: [] as number[] };
export type VideoModel = RecordOf<typeof videoModelShape>;

export const runwayModelShape = {
  id: '',
  name: '',
  creditsPerSec: 0,
  requiresImage: false,
  supportsTextOnly: false,
  ratios: [] as string[],
  ratiosTextOnly: [] as string[],
  maxDuration: 0,
};
export type RunwayModel = RecordOf<typeof runwayModelShape>;

export const runwayImageModelShape = { id: '', name: '', creditsPerGen: 0, ratios: [] as string[] };
export type RunwayImageModel = RecordOf<typeof runwayImageModelShape>;

export interface ImageGenOpts {
  model: string;
  aspectRatio: string;
  numResults: number;
  negativePrompt: string;
  outputFormat: string;
}
export interface VideoGenOpts {
  aspectRatio: string;
  duration: number;
  model: string;
}
export interface RunwayImageOpts {
  model: string;
  promptText: string;
  ratio: string;
  seed: number;
  referenceImagePath: string;
}
export interface RunwayGenerateOpts {
  model: string;
  promptText: string;
  imagePath: string;
  ratio: string;
  duration: number;
  seed: number;
}
export interface RunwayVideoRefineOpts {
  videoPath: string;
  promptText: string;
  referenceImagePath: string;
  seed: number;
}

export type OmniReferenceKind = 'image' | 'audio' | 'video' | 'text';
export interface OmniReference {
  kind: OmniReferenceKind;
  filePath: string;
  text: string;
}
export interface OmniGenerateRequest {
  prompt: string;
  references: OmniReference[];
  durationSec: number;
  aspectRatio: string;
  negativePrompt: string;
  useAvatar: boolean;
  conversationId: string;
}
export interface OmniEditTurn {
  conversationId: string;
  instruction: string;
}
export const omniGenerateResultShape = { conversationId: '', turnIndex: 0, filePath: '', mimeType: '' };
export type OmniGenerateResult = RecordOf<typeof omniGenerateResultShape>;

export const omniTurnShape = { index: 0, prompt: '', resultPath: '', createdAt: 0 };
export type OmniTurn = RecordOf<typeof omniTurnShape>;
export const omniConversationShape = {
  id: '',
  createdAt: 0,
  prompt: '',
  aspectRatio: '',
  durationSec: 0,
  references: [] as unknown[],
  turns: [] as unknown[],
};
export interface OmniConversation extends Omit<RecordOf<typeof omniConversationShape>, 'turns'> {
  turns: OmniTurn[];
}
/** A conversation with its turns normalised too. */
export function normalizeConversation(raw: unknown): OmniConversation {
  const c = normalize(omniConversationShape, raw);
  return { ...c, turns: c.turns.map((t) => normalize(omniTurnShape, t)) };
}

// ---- Speech (TranscriptionService) -------------------------------------------

export const speechWordShape = { text: '', start: 0, end: 0, probability: 0 };
export type SpeechWord = RecordOf<typeof speechWordShape>;
export const speechSegmentShape = { text: '', start: 0, end: 0, firstWord: 0, wordCount: 0 };
export type SpeechSegment = RecordOf<typeof speechSegmentShape>;
export const transcriptShape = {
  language: '',
  duration: 0,
  words: [] as unknown[],
  segments: [] as unknown[],
  model: '',
  modelSha256: '',
};
export interface Transcript extends Omit<RecordOf<typeof transcriptShape>, 'words' | 'segments'> {
  words: SpeechWord[];
  segments: SpeechSegment[];
}
export function normalizeTranscript(raw: unknown): Transcript {
  const t = normalize(transcriptShape, raw);
  return {
    ...t,
    words: t.words.map((w) => normalize(speechWordShape, w)),
    segments: t.segments.map((s) => normalize(speechSegmentShape, s)),
  };
}
/** One caption line: its words with their times. */
export interface Caption {
  start: number;
  end: number;
  words: SpeechWord[];
}
export function normalizeCaptions(raw: unknown): Caption[] {
  if (!Array.isArray(raw)) return [];
  return raw.map((c) => {
    const line = normalize({ start: 0, end: 0, words: [] as unknown[] }, c);
    return { start: line.start, end: line.end, words: line.words.map((w) => normalize(speechWordShape, w)) };
  });
}
export const speechModelShape = { name: '', repository: '', downloadBytes: 0, present: false, path: '' };
export type SpeechModel = RecordOf<typeof speechModelShape>;
export const speechStateShape = { model: '', modelsFolder: '', defaultModel: '', models: [] as unknown[] };
export interface SpeechState extends Omit<RecordOf<typeof speechStateShape>, 'models'> {
  models: SpeechModel[];
}
export function normalizeSpeechState(raw: unknown): SpeechState {
  const s = normalize(speechStateShape, raw);
  return { ...s, models: s.models.map((m) => normalize(speechModelShape, m)) };
}
export interface SpeechSettings {
  model: string;
  modelsFolder: string;
}
export const savedCaptionsShape = { vtt: '', srt: '' };
export type SavedCaptions = RecordOf<typeof savedCaptionsShape>;
/** A screen's saved work as ProjectService.LoadProject answers: the state (null when none) and a notice for the user. */
export interface ProjectLoad {
  state: Record<string, unknown> | null;
  notice: string;
}
export function normalizeProjectLoad(raw: unknown): ProjectLoad {
  const r = raw !== null && typeof raw === 'object' ? (raw as Record<string, unknown>) : {};
  const state = r.state !== null && typeof r.state === 'object' && !Array.isArray(r.state) ? (r.state as Record<string, unknown>) : null;
  return { state, notice: typeof r.notice === 'string' ? r.notice : '' };
}

/** One item of the window's batch queue (QueueService.List, "queue:changed"). */
export const queueItemShape = {
  id: 0,
  label: '',
  /** "queued", "running", "done", "failed", "cancelled" or "interrupted" (the program ended first). */
  state: '',
  /** 0..1 */
  progress: 0,
  /** Seconds since it started. */
  elapsed: 0,
  /** Seconds left by the rate so far; -1 until there is one. */
  remaining: -1,
  output: '',
  error: '',
};
export type QueueItem = RecordOf<typeof queueItemShape>;

export function normalizeQueueItems(raw: unknown): QueueItem[] {
  return Array.isArray(raw) ? raw.map((r) => normalize(queueItemShape, r)) : [];
}

/** What the queue is given: a label and a render request. */
export interface QueueRequest {
  label: string;
  request: TemplateRenderRequest;
}

/** The Settings page's content credentials (PreferencesService.GetCredentialsSettings). */
export const credentialsSettingsShape = { embed: true, ownCertificate: false, signer: '', note: '' };
export type CredentialsSettings = RecordOf<typeof credentialsSettingsShape>;

/** A result's content credentials and receipt, checked (VideoService.CheckCredentials). */
export const credentialsVerdictShape = {
  status: '',
  summary: '',
  signer: '',
  issuer: '',
  time: '',
  generator: '',
  ai: false,
  digital_source_type: '',
  actions: [] as string[],
  problems: [] as string[],
};
export const credentialsIngredientShape = { title: '', hash: '', has_credentials: false, credentials_valid: true };
export type CredentialsIngredient = RecordOf<typeof credentialsIngredientShape>;
export type CredentialsVerdict = RecordOf<typeof credentialsVerdictShape> & { ingredients: CredentialsIngredient[] };
export interface CredentialsCheck {
  file: string;
  credentials: CredentialsVerdict;
  receipt: { status: string; problem: string };
}
export function normalizeCredentialsCheck(raw: unknown): CredentialsCheck {
  const r = raw !== null && typeof raw === 'object' ? (raw as Record<string, unknown>) : {};
  const c = r.credentials !== null && typeof r.credentials === 'object' ? (r.credentials as Record<string, unknown>) : {};
  const ingredients = Array.isArray(c.ingredients) ? c.ingredients.map((i) => normalize(credentialsIngredientShape, i)) : [];
  const receipt = normalize({ status: '', problem: '' }, r.receipt);
  return {
    file: typeof r.file === 'string' ? r.file : '',
    credentials: { ...normalize(credentialsVerdictShape, c), ingredients },
    receipt,
  };
}
