// Records the backend sends, as the front end reads them.

export interface FFmpegStatus {
  available: boolean;
  ffmpegPath: string;
  ffprobePath: string;
  state: string;
  phase: string;
  message: string;
  percent: number;
  error: string;
  searched: string[];
  warnings: string[];
}

export interface DemoState {
  active: boolean;
}

export interface FilesDropped {
  files: string[];
  details: { attributes?: Record<string, string> } | null;
}
