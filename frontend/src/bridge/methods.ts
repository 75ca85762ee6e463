// The backend's bound methods as the front end may call them: service, method,
// positional argument types and the (normalised) result. `call` is typed by
// this map, so a method that does not exist or wrong argument types fail to
// compile. A screen that needs another method adds it here, with a result
// normaliser below when the result is a record or a list.
import {
  apiKeyStatusShape,
  demoStateShape,
  ffmpegStatusShape,
  mediaInfoShape,
  normalize,
  omniSettingsShape,
  updateInfoShape,
  genAIResultShape,
  imageModelShape,
  videoModelShape,
  runwayModelShape,
  runwayImageModelShape,
  omniGenerateResultShape,
  normalizeConversation,
  normalizeQueueItems,
  type QueueItem,
  type QueueRequest,
  type GenAIResult,
  type ImageModel,
  type VideoModel,
  type RunwayModel,
  type RunwayImageModel,
  type ImageGenOpts,
  type VideoGenOpts,
  type RunwayImageOpts,
  type RunwayGenerateOpts,
  type RunwayVideoRefineOpts,
  type OmniGenerateRequest,
  type OmniEditTurn,
  type OmniGenerateResult,
  type OmniConversation,
  type APIKeyStatus,
  type DemoState,
  type FFmpegStatus,
  type ImageVideoOpts,
  type MediaInfo,
  type OmniSettings,
  type ProjectLoad,
  type Preferences,
  preferencesShape,
  normalizeProjectLoad,
  type ReplaceAudioOpts,
  type TemplateRenderRequest,
  type TemplateRenderResult,
  type UpdateInfo,
  normalizeCaptions,
  normalizeRenderResult,
  normalizeWaveformOverview,
  type WaveformOverview,
  normalizeSpeechState,
  normalizeTranscript,
  savedCaptionsShape,
  type Caption,
  type SavedCaptions,
  type SpeechSettings,
  type SpeechState,
  type Transcript,
  credentialsSettingsShape,
  normalizeCredentialsCheck,
  type CredentialsCheck,
  type CredentialsSettings,
} from './records';

export interface Methods {
  DemoService: {
    GetState(): DemoState;
  };
  FFmpegService: {
    GetStatus(): FFmpegStatus;
    Redetect(): void;
    DownloadFFmpeg(): void;
  };
  GenAIService: {
    CancelGeneration(): void;
    GenerateImage(prompt: string, opts: ImageGenOpts): GenAIResult[];
    EditImage(sourcePath: string, prompt: string, maskPath: string, opts: ImageGenOpts): GenAIResult[];
    GenerateImageVariation(sourcePath: string, prompt: string, opts: ImageGenOpts): GenAIResult[];
    GetAvailableImageModels(): ImageModel[];
    GenerateVideoFromText(prompt: string, opts: VideoGenOpts): string;
    GenerateVideoFromImage(imagePath: string, prompt: string, opts: VideoGenOpts): string;
    GetAvailableVideoModels(): VideoModel[];
    GenerateOmniVideo(req: OmniGenerateRequest): OmniGenerateResult;
    EditOmniVideo(turn: OmniEditTurn): OmniGenerateResult;
    ListOmniConversations(): OmniConversation[];
    DeleteOmniConversation(id: string): void;
  };
  RunwayService: {
    CancelGeneration(): void;
    GetCreditBalance(): number;
    GetAvailableModels(): RunwayModel[];
    GetAvailableImageModels(): RunwayImageModel[];
    GenerateImage(opts: RunwayImageOpts): string;
    GenerateVideo(opts: RunwayGenerateOpts): string;
    GenerateVideoRefinement(opts: RunwayVideoRefineOpts): string;
  };
  PackageSmokeService: {
    Ready(): void;
  };
  ProjectService: {
    LoadProject(screen: string): ProjectLoad;
    SaveProject(screen: string, state: Record<string, unknown> | null): void;
  };
  PreferencesService: {
    GetVersion(): string;
    GetAPIKeyStatus(): APIKeyStatus;
    RequestAPIKeyStatus(): void;
    HasAPIKey(): boolean;
    HasRunwayAPIKey(): boolean;
    SetAPIKey(key: string): void;
    SetRunwayAPIKey(key: string): void;
    GetOmniSettings(): OmniSettings;
    AddRecentFile(path: string): void;
    GetPreferences(): Preferences;
    GetOutputFolder(): string;
    SetSaveDefaults(outputDir: string, quality: string, loudness: string): void;
    GetCredentialsSettings(): CredentialsSettings;
    SetEmbedCredentials(on: boolean): void;
    SetSigningCertificate(certificatePath: string, keyPath: string): CredentialsSettings;
  };
  UpdaterService: {
    GetUpdateInfo(): UpdateInfo | null;
    IsConfigured(): boolean;
    DownloadAndApply(): void;
  };
  QueueService: {
    AddFiles(paths: string[]): number[];
    AddRequests(requests: QueueRequest[]): number[];
    List(): QueueItem[];
    Cancel(id: number): void;
    CancelAll(): void;
    Retry(id: number): void;
    ClearFinished(): void;
    Notice(): string;
  };
  TemplateService: {
    Render(request: TemplateRenderRequest): string;
    RenderFormats(request: TemplateRenderRequest): TemplateRenderResult;
    Cancel(): void;
    OpenOutputDir(): void;
    PreviewFrame(request: TemplateRenderRequest, atSeconds: number): string;
    SaveCopy(outputPath: string): string;
    FreeOutputName(suggested: string): string;
    FreeFormatsOutputName(suggested: string, formats: string[]): string;
  };
  TranscriptionService: {
    GetState(): SpeechState;
    SetSettings(settings: SpeechSettings): SpeechState;
    DownloadModel(name: string): string;
    Transcribe(path: string, language: string): Transcript;
    Cancel(): void;
    MakeCaptions(transcript: Transcript): Caption[];
    AlignText(script: string, transcript: Transcript): Transcript;
    SaveCaptions(captions: Caption[], language: string, model: string, modelSha256: string): SavedCaptions;
    ExportCaptions(captions: Caption[], language: string, videoPath: string): SavedCaptions;
  };
  VideoService: {
    PickFile(title: string, filter: string): string;
    SaveDroppedFile(name: string, base64Data: string): string;
    GetMediaInfo(path: string): MediaInfo;
    CheckCredentials(path: string): CredentialsCheck;
    GetMediaURL(path: string): string;
    GetFileDataURL(path: string): string;
    GetVideoThumbnail(path: string, atSeconds: number): string;
    GenerateWaveformData(path: string, buckets: number): number[];
    GenerateVideoWaveformData(path: string, buckets: number): number[];
    GenerateWaveformOverview(path: string, peaks: number): WaveformOverview;
    MakeVideoFromImage(opts: ImageVideoOpts): string;
    ReplaceVideoAudio(opts: ReplaceAudioOpts): string;
    CancelJob(): void;
    PickSaveLocation(defaultName: string): string;
    OpenInFileManager(path: string): void;
  };
}

export type ServiceName = keyof Methods;
export type MethodName<S extends ServiceName> = keyof Methods[S] & string;
export type ArgsOf<S extends ServiceName, M extends MethodName<S>> = Methods[S][M] extends (...args: infer A) => unknown
  ? A
  : never;
export type ResultOf<S extends ServiceName, M extends MethodName<S>> = Methods[S][M] extends (...args: never[]) => infer R
  ? R
  : never;

type Normaliser = (raw: unknown) => unknown;
const text: Normaliser = (raw) => (typeof raw === 'string' ? raw : '');
const flag: Normaliser = (raw) => raw === true;
const numbers: Normaliser = (raw) => (Array.isArray(raw) ? raw.map((v) => (typeof v === 'number' ? v : 0)) : []);
const record =
  (shape: Parameters<typeof normalize>[0]): Normaliser =>
  (raw) =>
    normalize(shape, raw);
const records =
  (shape: Parameters<typeof normalize>[0]): Normaliser =>
  (raw) =>
    Array.isArray(raw) ? raw.map((r) => normalize(shape, r)) : [];
const count: Normaliser = (raw) => (typeof raw === 'number' ? raw : 0);
const optionalRecord =
  (shape: Parameters<typeof normalize>[0]): Normaliser =>
  (raw) =>
    raw === null || raw === undefined ? null : normalize(shape, raw);

/** How each result is normalised; methods without an entry pass the value through. */
export const resultNormalisers: { [S in ServiceName]?: { [M in MethodName<S>]?: Normaliser } } = {
  DemoService: { GetState: record(demoStateShape) },
  FFmpegService: { GetStatus: record(ffmpegStatusShape) },
  GenAIService: {
    GenerateImage: records(genAIResultShape),
    EditImage: records(genAIResultShape),
    GenerateImageVariation: records(genAIResultShape),
    GetAvailableImageModels: records(imageModelShape),
    GenerateVideoFromText: text,
    GenerateVideoFromImage: text,
    GetAvailableVideoModels: records(videoModelShape),
    GenerateOmniVideo: record(omniGenerateResultShape),
    EditOmniVideo: record(omniGenerateResultShape),
    ListOmniConversations: (raw) => (Array.isArray(raw) ? raw.map(normalizeConversation) : []),
  },
  RunwayService: {
    GetCreditBalance: count,
    GetAvailableModels: records(runwayModelShape),
    GetAvailableImageModels: records(runwayImageModelShape),
    GenerateImage: text,
    GenerateVideo: text,
    GenerateVideoRefinement: text,
  },
  ProjectService: { LoadProject: normalizeProjectLoad },
  PreferencesService: {
    GetVersion: text,
    GetAPIKeyStatus: record(apiKeyStatusShape),
    HasAPIKey: flag,
    HasRunwayAPIKey: flag,
    GetOmniSettings: record(omniSettingsShape),
    GetPreferences: record(preferencesShape),
    GetOutputFolder: text,
    GetCredentialsSettings: record(credentialsSettingsShape),
    SetSigningCertificate: record(credentialsSettingsShape),
  },
  QueueService: { AddFiles: numbers, AddRequests: numbers, List: normalizeQueueItems, Notice: text },
  TemplateService: { Render: text, RenderFormats: normalizeRenderResult, PreviewFrame: text, SaveCopy: text, FreeOutputName: text, FreeFormatsOutputName: text },
  TranscriptionService: {
    GetState: normalizeSpeechState,
    SetSettings: normalizeSpeechState,
    DownloadModel: text,
    Transcribe: normalizeTranscript,
    MakeCaptions: normalizeCaptions,
    AlignText: normalizeTranscript,
    SaveCaptions: record(savedCaptionsShape),
    ExportCaptions: record(savedCaptionsShape),
  },
  UpdaterService: { GetUpdateInfo: optionalRecord(updateInfoShape), IsConfigured: flag },
  VideoService: {
    PickFile: text,
    SaveDroppedFile: text,
    GetMediaInfo: record(mediaInfoShape),
    CheckCredentials: normalizeCredentialsCheck,
    GetMediaURL: text,
    GetFileDataURL: text,
    GetVideoThumbnail: text,
    GenerateWaveformData: numbers,
    GenerateVideoWaveformData: numbers,
    GenerateWaveformOverview: normalizeWaveformOverview,
    MakeVideoFromImage: text,
    ReplaceVideoAudio: text,
    PickSaveLocation: text,
  },
};
