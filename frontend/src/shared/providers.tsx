// App-level state that outlives the screens: the FFmpeg status with its
// download and re-detection, the provider key status, and the hand-off
// records that pass a generated file to an editor.
import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';
import { call, errorText } from '../bridge/bridge';
import type { APIKeyStatus, FFmpegStatus } from '../bridge/records';
import { useBackendEvent } from '../bridge/useBackendEvent';
import { mergeKeyFlags, statusOf, UNKNOWN_KEYS, type KeyFlags } from './keyStatus';

export interface FFmpegState {
  status: FFmpegStatus | null;
  downloading: boolean;
  downloadPercent: number;
  downloadError: string | null;
  download: () => Promise<void>;
  checkAgain: () => Promise<void>;
}

export interface Handoff {
  path: string;
  prompt: string;
}

export interface HandoffState {
  image: Handoff | null;
  video: Handoff | null;
  /** Sets a hand-off; the frame switches to its editor. */
  offerImage: (h: Handoff) => void;
  offerVideo: (h: Handoff) => void;
  consumeImage: () => void;
  consumeVideo: () => void;
}

export interface KeyState {
  /** Both keys once known, else null. */
  status: APIKeyStatus | null;
  setStatus: (s: APIKeyStatus) => void;
  /** Each key on its own (null while not known). */
  flags: KeyFlags;
  /** Merges a status payload: only the booleans it carries change. */
  mergeStatus: (data: unknown) => void;
}

const FFmpegContext = createContext<FFmpegState | null>(null);
const KeyContext = createContext<KeyState | null>(null);
const HandoffContext = createContext<HandoffState | null>(null);

function need<T>(value: T | null, name: string): T {
  if (!value) throw new Error(`${name} used outside its provider`);
  return value;
}
export const useFFmpeg = () => need(useContext(FFmpegContext), 'useFFmpeg');
export const useKeyStatus = () => need(useContext(KeyContext), 'useKeyStatus');
export const useHandoffs = () => need(useContext(HandoffContext), 'useHandoffs');

function FFmpegProvider({ children }: { children: ReactNode }) {
  const [status, setStatus] = useState<FFmpegStatus | null>(null);
  const [downloading, setDownloading] = useState(false);
  const [downloadPercent, setDownloadPercent] = useState(0);
  const [downloadError, setDownloadError] = useState<string | null>(null);

  useEffect(() => {
    call('FFmpegService', 'GetStatus')
      .then((s) => setStatus(s))
      .catch((e) => console.error('FFmpeg status check failed:', e));
  }, []);

  useBackendEvent('ffmpeg:status', setStatus);
  useBackendEvent('ffmpeg:download-progress', (data) => {
    setDownloadPercent(data.percent ?? 0);
  });

  const download = useCallback(async () => {
    setDownloading(true);
    setDownloadPercent(0);
    setDownloadError(null);
    try {
      await call('FFmpegService', 'DownloadFFmpeg');
      await call('FFmpegService', 'Redetect');
      setStatus(await call('FFmpegService', 'GetStatus'));
    } catch (e) {
      console.error('FFmpeg download failed:', e);
      setDownloadError(errorText(e, 'Download failed. Check your connection and try again.'));
    } finally {
      setDownloading(false);
    }
  }, []);

  const checkAgain = useCallback(async () => {
    setDownloadError(null);
    try {
      await call('FFmpegService', 'Redetect');
      setStatus(await call('FFmpegService', 'GetStatus'));
    } catch (e) {
      console.error('FFmpeg re-detection failed:', e);
    }
  }, []);

  const value = useMemo(
    () => ({ status, downloading, downloadPercent, downloadError, download, checkAgain }),
    [status, downloading, downloadPercent, downloadError, download, checkAgain],
  );
  return <FFmpegContext.Provider value={value}>{children}</FFmpegContext.Provider>;
}

function KeyProvider({ children }: { children: ReactNode }) {
  const [flags, setFlags] = useState<KeyFlags>(UNKNOWN_KEYS);
  const mergeStatus = useCallback((data: unknown) => setFlags((prev) => mergeKeyFlags(prev, data)), []);
  useBackendEvent('preferences:api-key-status', mergeStatus);
  const value = useMemo(() => ({ status: statusOf(flags), setStatus: mergeStatus, flags, mergeStatus }), [flags, mergeStatus]);
  return <KeyContext.Provider value={value}>{children}</KeyContext.Provider>;
}

function HandoffProvider({ children, onOffer }: { children: ReactNode; onOffer: (target: 'image' | 'video') => void }) {
  const [image, setImage] = useState<Handoff | null>(null);
  const [video, setVideo] = useState<Handoff | null>(null);
  const value = useMemo<HandoffState>(
    () => ({
      image,
      video,
      offerImage: (h) => {
        setImage(h);
        onOffer('image');
      },
      offerVideo: (h) => {
        setVideo(h);
        onOffer('video');
      },
      consumeImage: () => setImage(null),
      consumeVideo: () => setVideo(null),
    }),
    [image, video, onOffer],
  );
  return <HandoffContext.Provider value={value}>{children}</HandoffContext.Provider>;
}

export function Providers({ children, onHandoff }: { children: ReactNode; onHandoff: (target: 'image' | 'video') => void }) {
  return (
    <FFmpegProvider>
      <KeyProvider>
        <HandoffProvider onOffer={onHandoff}>{children}</HandoffProvider>
      </KeyProvider>
    </FFmpegProvider>
  );
}
