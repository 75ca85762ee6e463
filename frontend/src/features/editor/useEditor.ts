// The state and backend work of one editor (Image + Audio or Replace Audio).
import { useCallback, useRef, useState } from 'react';
import { call, errorText } from '../../bridge/bridge';
import type { Loudness, Quality } from '../../bridge/records';
import { useLatest } from '../../bridge/useCall';
import type { Crop } from '../../components/crop/crop';
import { fileName } from '../../components/format';
import { beginWork } from '../../components/runningWork';
import { type EditorKind, WAVEFORM_BUCKETS } from './kinds';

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

const emptyPrimary: PrimaryFile = { path: '', name: '', url: '', poster: '', width: 0, height: 0, duration: 0, peaks: [], start: 0, end: 0, ready: false };
const emptyAudio: AudioFile = { path: '', name: '', url: '', duration: 0, peaks: [], start: 0, end: 0, ready: false };

export type ExportPhase = 'idle' | 'exporting' | 'cancelling';

export function useEditor(kind: EditorKind, onBusyChange: (busy: boolean) => void) {
  const [primary, setPrimary] = useState<PrimaryFile>(emptyPrimary);
  const [audio, setAudio] = useState<AudioFile>(emptyAudio);
  const [crop, setCrop] = useState<Crop | null>(null);
  const [preset, setPreset] = useState<string | null>(null);
  const [volumePercent, setVolumePercent] = useState(110);
  const [quality, setQuality] = useState<Quality>('high');
  const [loudness, setLoudness] = useState<Loudness>('off');
  const [versions, setVersions] = useState<{ list: Version[]; active: string }>({ list: [], active: '' });
  const [refinePrompt, setRefinePrompt] = useState('');
  const [phase, setPhase] = useState<ExportPhase>('idle');
  const [cancelled, setCancelled] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [exportedPath, setExportedPath] = useState<string | null>(null);
  const primaryLatest = useLatest();
  const audioLatest = useLatest();
  const cancelRequested = useRef(false);

  /** Loads the primary file; answers for a file replaced meanwhile are dropped. */
  const loadPrimary = useCallback(
    async (path: string, name: string, prompt = '', version: 'new' | 'keep' | { label: string; prompt: string } = 'new') => {
      const token = primaryLatest.next();
      setPrimary({ ...emptyPrimary, path, name });
      setError(null);
      setCrop(null);
      setPreset(null);
      const current = () => primaryLatest.isCurrent(token);
      let thumbnail = '';
      if (kind === 'image') {
        try {
          const [info, url] = await Promise.all([call('VideoService', 'GetMediaInfo', path), call('VideoService', 'GetMediaURL', path)]);
          if (!current()) return;
          thumbnail = url;
          setPrimary((p) => ({ ...p, url, width: info.width, height: info.height, ready: info.width > 0 && info.height > 0 }));
          if (!(info.width > 0 && info.height > 0)) setError(`${name} has no picture size — is it an image?`);
        } catch (e) {
          if (!current()) return;
          console.error('Failed to get image info:', e);
          setError(`Failed to load image file: ${errorText(e, 'unknown error')}`);
          return;
        }
      } else {
        try {
          const [info, peaks, url] = await Promise.all([
            call('VideoService', 'GetMediaInfo', path),
            call('VideoService', 'GenerateVideoWaveformData', path, WAVEFORM_BUCKETS).catch((e) => {
              // A video without sound still has a timeline; it is drawn flat.
              console.warn('No waveform for the video:', e);
              return [] as number[];
            }),
            call('VideoService', 'GetMediaURL', path),
          ]);
          if (!current()) return;
          setPrimary((p) => ({
            ...p,
            url,
            width: info.width,
            height: info.height,
            duration: info.duration,
            peaks,
            start: 0,
            end: info.duration,
            ready: info.width > 0 && info.height > 0,
          }));
          if (!(info.width > 0 && info.height > 0)) setError(`${name} has no video stream`);
          const thumb = await call('VideoService', 'GetVideoThumbnail', path, 0);
          const poster = await call('VideoService', 'GetMediaURL', thumb);
          if (!current()) return;
          thumbnail = poster;
          setPrimary((p) => ({ ...p, poster }));
        } catch (e) {
          if (!current()) return;
          console.error('Failed to process video:', e);
          setError(`Failed to load video file: ${errorText(e, 'unknown error')}`);
          return;
        }
      }
      const created = Date.now();
      if (version === 'keep') return;
      if (version === 'new') {
        setVersions({ list: [{ id: `v0-${created}`, path, thumbnail, label: 'Original', prompt, created }], active: `v0-${created}` });
        setRefinePrompt(prompt);
        return;
      }
      const id = `v-${created}`;
      setVersions((v) => ({ list: [...v.list, { id, path, thumbnail, label: version.label, prompt: version.prompt, created }], active: id }));
    },
    [kind, primaryLatest],
  );

  const clearPrimary = useCallback(() => {
    primaryLatest.invalidate();
    setPrimary(emptyPrimary);
    setCrop(null);
    setPreset(null);
    setVersions({ list: [], active: '' });
  }, [primaryLatest]);

  const loadAudio = useCallback(
    async (path: string, name: string) => {
      const token = audioLatest.next();
      setAudio({ ...emptyAudio, path, name });
      setError(null);
      try {
        const [info, peaks, url] = await Promise.all([
          call('VideoService', 'GetMediaInfo', path),
          call('VideoService', 'GenerateWaveformData', path, WAVEFORM_BUCKETS),
          call('VideoService', 'GetMediaURL', path),
        ]);
        if (!audioLatest.isCurrent(token)) return;
        setAudio((a) => ({ ...a, url, peaks, duration: info.duration, start: 0, end: info.duration, ready: info.duration > 0 }));
        if (!(info.duration > 0)) setError(`${name} has no audio to use`);
      } catch (e) {
        if (!audioLatest.isCurrent(token)) return;
        console.error('Failed to process audio:', e);
        setError('Failed to load audio file');
      }
    },
    [audioLatest],
  );

  const clearAudio = useCallback(() => {
    audioLatest.invalidate();
    setAudio(emptyAudio);
  }, [audioLatest]);

  const setCropAndPreset = useCallback((c: Crop | null, p: string | null) => {
    setCrop(c);
    setPreset(p);
  }, []);

  const exporting = phase !== 'idle';
  const canExport = primary.ready && audio.ready && !exporting;

  const runExport = useCallback(async () => {
    if (!canExport) return;
    setError(null);
    setExportedPath(null);
    setCancelled(false);
    cancelRequested.current = false;
    setPhase('exporting');
    onBusyChange(true);
    let endWork = () => {};
    try {
      const outputPath = await call('VideoService', 'PickSaveLocation', 'output.mp4');
      if (!outputPath) {
        setCancelled(true);
        return;
      }
      endWork = beginWork('the video export');
      const common = {
        audioPath: audio.path,
        outputPath,
        audioStart: audio.start,
        audioEnd: audio.end > 0 ? audio.end : audio.duration,
        cropX: crop?.x ?? 0,
        cropY: crop?.y ?? 0,
        cropW: crop?.w ?? 0,
        cropH: crop?.h ?? 0,
        outputW: crop?.outW ?? 0,
        outputH: crop?.outH ?? 0,
        volume: volumePercent / 100,
        quality,
        // Off is left out: the request is then exactly what it always was.
        ...(loudness !== 'off' ? { loudness } : {}),
      };
      const result =
        kind === 'image'
          ? await call('VideoService', 'MakeVideoFromImage', { ...common, imagePath: primary.path })
          : await call('VideoService', 'ReplaceVideoAudio', {
              ...common,
              videoPath: primary.path,
              videoStart: primary.start,
              videoEnd: primary.end > 0 ? primary.end : primary.duration,
            });
      setExportedPath(result);
    } catch (e) {
      if (cancelRequested.current) setCancelled(true);
      else setError(errorText(e, 'Export failed'));
    } finally {
      endWork();
      cancelRequested.current = false;
      setPhase('idle');
      onBusyChange(false);
    }
  }, [canExport, audio, crop, volumePercent, quality, loudness, kind, primary, onBusyChange]);

  const cancelExport = useCallback(async () => {
    if (phase !== 'exporting') return;
    cancelRequested.current = true;
    setPhase('cancelling');
    try {
      await call('VideoService', 'CancelJob');
    } catch (e) {
      cancelRequested.current = false;
      setError(`Could not cancel the export: ${errorText(e, 'unknown error')}`);
    }
  }, [phase]);

  const showInFolder = useCallback(async () => {
    if (!exportedPath) return;
    try {
      await call('VideoService', 'OpenInFileManager', exportedPath);
    } catch (e) {
      setError(`Could not open the file manager: ${errorText(e, 'unknown error')}`);
    }
  }, [exportedPath]);

  /** A history entry: its file becomes the primary file again; the list stays. */
  const selectVersion = useCallback(
    (id: string) => {
      const v = versions.list.find((x) => x.id === id);
      if (!v || id === versions.active) return;
      setVersions((cur) => ({ ...cur, active: id }));
      void loadPrimary(v.path, fileName(v.path), '', 'keep');
    },
    [versions, loadPrimary],
  );

  /** A refinement's result: loaded and appended to the history as the active version. */
  const addRefinement = useCallback(
    (path: string, prompt: string) => loadPrimary(path, fileName(path) || (kind === 'image' ? 'refined.png' : 'refined.mp4'), '', { label: prompt, prompt }),
    [kind, loadPrimary],
  );

  return {
    kind,
    primary,
    refinePrompt,
    selectVersion,
    addRefinement,
    setPrimaryTrim: (start: number, end: number) => setPrimary((p) => ({ ...p, start, end })),
    audio,
    setAudioTrim: (start: number, end: number) => setAudio((a) => ({ ...a, start, end })),
    crop,
    preset,
    setCrop: setCropAndPreset,
    volumePercent,
    setVolumePercent,
    quality,
    setQuality,
    loudness,
    setLoudness,
    versions,
    phase,
    exporting,
    canExport,
    cancelled,
    error,
    exportedPath,
    loadPrimary,
    clearPrimary,
    loadAudio,
    clearAudio,
    runExport,
    cancelExport,
    showInFolder,
    setError,
  };
}

export type Editor = ReturnType<typeof useEditor>;
