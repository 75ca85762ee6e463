// The state and backend work of one editor (Image + Audio or Audio).
import { useCallback, useEffect, useRef, useState } from 'react';
import { call, errorText } from '../../bridge/bridge';
import type { Loudness, MediaInfo, Quality } from '../../bridge/records';
import type { Crop } from '../../components/crop/crop';
import { fileName, suggestedFileName } from '../../components/format';
import { beginWork, useWorkScreen } from '../../shared/runningWork';
import type { UndoStore } from '../../shared/undoStore';
import { useWork } from '../../shared/work';
import { editorCodec, emptyAudio, emptyEditor, emptyPrimary, formatLabel, hasWork, type EditorDoc } from './editorWork';
import { refusalFor, slotFor, unreadable } from './intake';
import { fadeFields, mixFields, type SoundMix } from './soundMix';
import { type EditorKind, WAVEFORM_BUCKETS } from './kinds';
import { mediaURL } from '../../bridge/media';

export type { AudioFile, PrimaryFile, Version } from './editorWork';

export type ExportPhase = 'idle' | 'exporting' | 'cancelling';

type Store = UndoStore<EditorDoc>;

// Files whose info is being asked for, per editor store: a screen that comes
// back (or an undo) does not ask twice.
const pending = new WeakMap<Store, Set<string>>();
// Files whose info could not be had; asked again only when chosen again.
const failed = new WeakMap<Store, Set<string>>();
function setOf(map: WeakMap<Store, Set<string>>, store: Store): Set<string> {
  let set = map.get(store);
  if (!set) {
    set = new Set();
    map.set(store, set);
  }
  return set;
}

/** Keeps a restored trim inside the file's real length; a fresh file gets all of it. */
function fitTrim(start: number, end: number, duration: number) {
  if (!(end > 0) || end > duration) end = duration;
  if (!(start >= 0) || start >= end - 0.1) start = 0;
  return { start, end };
}

/**
 * Asks the backend what the primary file is (size, stream address, waveform,
 * poster) and fills it in; answers for a file that is no longer the primary
 * one change nothing. Not an edit: undo does not go back to "not loaded".
 */
async function describePrimary(kind: EditorKind, store: Store, path: string, name: string, known?: MediaInfo) {
  const infoOf = () => (known ? Promise.resolve(known) : call('VideoService', 'GetMediaInfo', path));
  const inFlight = setOf(pending, store);
  if (inFlight.has(path)) return;
  inFlight.add(path);
  const current = () => store.get().primary.path === path;
  const patchPrimary = (change: Partial<EditorDoc['primary']>) =>
    store.patch((d) => (d.primary.path === path ? { ...d, primary: { ...d.primary, ...change } } : d));
  const fail = (message: string) => {
    setOf(failed, store).add(path);
    store.patch((d) => (d.primary.path === path ? { ...d, error: message } : d));
  };
  let thumbnail = '';
  try {
    if (kind === 'image') {
      try {
        const [info, url] = await Promise.all([infoOf(), mediaURL(path)]);
        if (!current()) return;
        thumbnail = url;
        patchPrimary({ url, width: info.width, height: info.height, ready: info.width > 0 && info.height > 0 });
        if (!(info.width > 0 && info.height > 0)) fail(`${name} has no picture size — is it an image?`);
      } catch (e) {
        if (!current()) return;
        console.error('Failed to get image info:', e);
        fail(`Failed to load image file: ${errorText(e, 'unknown error')}`);
        return;
      }
    } else {
      try {
        const [info, peaks, url] = await Promise.all([
          infoOf(),
          call('VideoService', 'GenerateVideoWaveformData', path, WAVEFORM_BUCKETS).catch((e) => {
            // A video without sound still has a timeline; it is drawn flat.
            console.warn('No waveform for the video:', e);
            return [] as number[];
          }),
          mediaURL(path),
        ]);
        if (!current()) return;
        const p = store.get().primary;
        patchPrimary({ url, width: info.width, height: info.height, duration: info.duration, peaks, ...fitTrim(p.start, p.end, info.duration), ready: info.width > 0 && info.height > 0, hasAudio: info.hasAudio });
        if (!(info.width > 0 && info.height > 0)) fail(`${name} has no video stream`);
        const thumb = await call('VideoService', 'GetVideoThumbnail', path, 0);
        const poster = await mediaURL(thumb);
        if (!current()) return;
        thumbnail = poster;
        patchPrimary({ poster });
      } catch (e) {
        if (!current()) return;
        console.error('Failed to process video:', e);
        fail(`Failed to load video file: ${errorText(e, 'unknown error')}`);
        return;
      }
    }
    // The history shows the file's picture once it is known.
    store.patch((d) =>
      d.versions.list.some((v) => v.path === path && !v.thumbnail)
        ? { ...d, versions: { ...d.versions, list: d.versions.list.map((v) => (v.path === path && !v.thumbnail ? { ...v, thumbnail } : v)) } }
        : d,
    );
  } finally {
    inFlight.delete(path);
  }
}

async function describeAudio(store: Store, path: string, name: string, known?: MediaInfo) {
  const inFlight = setOf(pending, store);
  if (inFlight.has(path)) return;
  inFlight.add(path);
  try {
    const [info, peaks, url] = await Promise.all([
      known ? Promise.resolve(known) : call('VideoService', 'GetMediaInfo', path),
      call('VideoService', 'GenerateWaveformData', path, WAVEFORM_BUCKETS),
      mediaURL(path),
    ]);
    store.patch((d) =>
      d.audio.path === path
        ? { ...d, audio: { ...d.audio, url, peaks, duration: info.duration, ...fitTrim(d.audio.start, d.audio.end, info.duration), ready: info.duration > 0 } }
        : d,
    );
    if (!(info.duration > 0)) store.patch((d) => (d.audio.path === path ? { ...d, error: `${name} has no audio to use` } : d));
  } catch (e) {
    if (store.get().audio.path !== path) return;
    console.error('Failed to process audio:', e);
    setOf(failed, store).add(path);
    store.patch((d) => (d.audio.path === path ? { ...d, error: 'Failed to load audio file' } : d));
  } finally {
    inFlight.delete(path);
  }
}

const QUALITY_SET: readonly Quality[] = ['high', 'medium', 'fast'];
const LOUDNESS_SET: readonly Loudness[] = ['off', 'social', 'podcast'];

/** New work with the Settings page's quality and loudness (the built-in ones when they cannot be read). */
async function freshEditor(): Promise<EditorDoc> {
  const fresh = emptyEditor();
  try {
    const prefs = await call('PreferencesService', 'GetPreferences');
    if (QUALITY_SET.includes(prefs.defaultQuality as Quality)) fresh.quality = prefs.defaultQuality as Quality;
    if (LOUDNESS_SET.includes(prefs.defaultLoudness as Loudness)) fresh.loudness = prefs.defaultLoudness as Loudness;
  } catch (e) {
    console.warn('Could not read the default quality and loudness:', e);
  }
  return fresh;
}

/** Remembers a file the user chose, for the recent list; a failure only costs the entry. */
function rememberRecent(path: string) {
  call('PreferencesService', 'AddRecentFile', path).catch((e) => console.warn('Could not remember the recent file:', e));
}

export function useEditor(kind: EditorKind) {
  const screen = useWorkScreen();
  const work = useWork(kind === 'image' ? 'image-to-video' : 'replace-audio', editorCodec);
  const { store, state: doc } = work;
  const { primary, audio, crop, preset, volumePercent, quality, loudness, mix, versions, refinePrompt, error } = doc;
  const [phase, setPhase] = useState<ExportPhase>('idle');
  const [cancelled, setCancelled] = useState(false);
  const [exportedPath, setExportedPath] = useState<string | null>(null);
  const cancelRequested = useRef(false);

  // Restored work, and work that an undo or a redo brought back, is described
  // again when its answers are not there (the screen may have been closed
  // before they came).
  useEffect(() => {
    if (primary.path && !primary.url && !setOf(failed, store).has(primary.path)) void describePrimary(kind, store, primary.path, primary.name);
  }, [kind, store, primary.path, primary.url, primary.name]);
  useEffect(() => {
    if (audio.path && !audio.url && !setOf(failed, store).has(audio.path)) void describeAudio(store, audio.path, audio.name);
  }, [store, audio.path, audio.url, audio.name]);

  // A screen with nothing on it yet takes the defaults of the Settings page.
  const restoring = work.meta.restoring;
  useEffect(() => {
    if (restoring || store.edits() > 0 || hasWork(store.get())) return;
    void freshEditor().then((fresh) => {
      if (store.edits() === 0 && !hasWork(store.get())) store.patch((d) => ({ ...d, quality: fresh.quality, loudness: fresh.loudness }));
    });
  }, [restoring, store]);

  const setError = useCallback((message: string | null) => store.patch((d) => ({ ...d, error: message })), [store]);

  // The latest file asked for per slot: a probe answered after a newer
  // choice changes nothing.
  const primaryAsked = useRef(0);
  const audioAsked = useRef(0);

  /**
   * Probes a file for a slot first: it is taken only when it fits (else the
   * editor says why in one sentence and keeps what it had). Answers whether
   * it fits; null when a newer choice replaced it meanwhile.
   */
  const fits = useCallback(
    async (slot: 'primary' | 'audio', path: string, name: string, known: MediaInfo | undefined, keep: (info: MediaInfo) => void): Promise<boolean | null> => {
      const asked = slot === 'primary' ? primaryAsked : audioAsked;
      const token = ++asked.current;
      let info = known;
      if (!info) {
        try {
          info = await call('VideoService', 'GetMediaInfo', path);
        } catch (e) {
          if (token !== asked.current) return null;
          console.error(slot === 'audio' ? 'Failed to process audio:' : kind === 'image' ? 'Failed to get image info:' : 'Failed to process video:', e);
          setError(`${unreadable(kind, slot, name)}\n${errorText(e, '')}`);
          return false;
        }
      }
      if (token !== asked.current) return null;
      keep(info);
      const refused = refusalFor(kind, slot, info, name);
      if (refused) setError(refused);
      return !refused;
    },
    [kind, setError],
  );

  /** Loads the primary file once its probe shows it fits; answers for a file replaced meanwhile are dropped. */
  const loadPrimary = useCallback(
    async (path: string, name: string, prompt = '', version: 'new' | 'keep' | { label: string; prompt: string } = 'new', known?: MediaInfo) => {
      let probed: MediaInfo | undefined;
      if (!(await fits('primary', path, name, known, (i) => (probed = i)))) return false;
      setOf(failed, store).delete(path);
      const created = Date.now();
      store.edit((d) => {
        const next: EditorDoc = { ...d, primary: { ...emptyPrimary, path, name }, crop: null, preset: null, error: null };
        if (version === 'new') {
          next.versions = { list: [{ id: `v0-${created}`, path, thumbnail: '', label: 'Original', prompt, created }], active: `v0-${created}` };
          next.refinePrompt = prompt;
        } else if (version !== 'keep') {
          const id = `v-${created}`;
          next.versions = { list: [...d.versions.list, { id, path, thumbnail: '', label: version.label, prompt: version.prompt, created }], active: id };
        }
        return next;
      });
      if (version === 'new') rememberRecent(path);
      await describePrimary(kind, store, path, name, probed);
      return true;
    },
    [kind, store, fits],
  );

  const clearPrimary = useCallback(() => {
    store.edit((d) => ({ ...d, primary: emptyPrimary, crop: null, preset: null, versions: { list: [], active: '' } }));
  }, [store]);

  /** Loads the audio file once its probe shows it has sound. */
  const loadAudio = useCallback(
    async (path: string, name: string, known?: MediaInfo) => {
      let probed: MediaInfo | undefined;
      if (!(await fits('audio', path, name, known, (i) => (probed = i)))) return false;
      setOf(failed, store).delete(path);
      store.edit((d) => ({ ...d, audio: { ...emptyAudio, path, name }, error: null }));
      rememberRecent(path);
      await describeAudio(store, path, name, probed);
      return true;
    },
    [store, fits],
  );

  /**
   * Several files at once (or one whose slot is not known): each is probed
   * and goes to the slot that fits it; the first file for a slot wins. Files
   * that fit neither are named in the error line.
   */
  const loadMany = useCallback(
    async (files: { path: string; name: string }[]) => {
      const probed = await Promise.all(
        files.map((f) =>
          call('VideoService', 'GetMediaInfo', f.path).then(
            (info) => ({ ...f, info }),
            () => ({ ...f, info: null }),
          ),
        ),
      );
      const problems: string[] = [];
      const taken = new Set<string>();
      const loads: Promise<boolean>[] = [];
      for (const f of probed) {
        if (!f.info) {
          problems.push(unreadable(kind, null, f.name));
          continue;
        }
        const slot = slotFor(kind, f.info);
        if (!slot) {
          problems.push(refusalFor(kind, 'primary', f.info, f.name) ?? unreadable(kind, null, f.name));
          continue;
        }
        if (taken.has(slot)) continue;
        taken.add(slot);
        loads.push(slot === 'primary' ? loadPrimary(f.path, f.name, '', 'new', f.info) : loadAudio(f.path, f.name, f.info));
      }
      await Promise.all(loads);
      if (problems.length > 0) setError(problems.join('; '));
    },
    [kind, loadPrimary, loadAudio, setError],
  );

  const clearAudio = useCallback(() => store.edit((d) => ({ ...d, audio: emptyAudio })), [store]);

  const setCropAndPreset = useCallback((c: Crop | null, p: string | null) => store.edit((d) => ({ ...d, crop: c, preset: p }), 'crop'), [store]);

  /** Clears the screen for new work (one step: undo brings the work back). */
  const newProject = useCallback(async () => {
    const fresh = await freshEditor();
    store.edit(() => fresh);
    setExportedPath(null);
    setCancelled(false);
  }, [store]);

  const exporting = phase !== 'idle';
  // The Audio editor may keep the video's own sound without any music.
  const ownSoundOnly = kind === 'video' && mix.keepOriginal && !audio.path;
  // Keeping the sound of a video that has none: said plainly, no export.
  const nothingToKeep = kind === 'video' && mix.keepOriginal && primary.ready && primary.hasAudio === false;
  const canExport = primary.ready && (audio.ready || ownSoundOnly) && !nothingToKeep && !exporting;

  const runExport = useCallback(async () => {
    if (!canExport) return;
    setError(null);
    setExportedPath(null);
    setCancelled(false);
    cancelRequested.current = false;
    setPhase('exporting');
    // The screen is busy from the save dialog on; the export is named once it runs.
    const endBusy = beginWork(null, screen);
    let endWork = () => {};
    try {
      const outputPath = await call('VideoService', 'PickSaveLocation', suggestedFileName(primary.name, formatLabel(kind, preset)));
      if (!outputPath) {
        setCancelled(true);
        return;
      }
      endWork = beginWork('the video export', screen);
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
          ? await call('VideoService', 'MakeVideoFromImage', { ...common, imagePath: primary.path, ...fadeFields(mix) })
          : await call('VideoService', 'ReplaceVideoAudio', {
              ...common,
              videoPath: primary.path,
              videoStart: primary.start,
              videoEnd: primary.end > 0 ? primary.end : primary.duration,
              ...mixFields(mix, audio.path !== ''),
            });
      setExportedPath(result);
      rememberRecent(result);
    } catch (e) {
      if (cancelRequested.current) setCancelled(true);
      else setError(errorText(e, 'Export failed'));
    } finally {
      endWork();
      cancelRequested.current = false;
      setPhase('idle');
      endBusy();
    }
  }, [canExport, audio, crop, preset, volumePercent, quality, loudness, mix, kind, primary, screen, setError]);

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
  }, [phase, setError]);

  const showInFolder = useCallback(async () => {
    if (!exportedPath) return;
    try {
      await call('VideoService', 'OpenInFileManager', exportedPath);
    } catch (e) {
      setError(`Could not open the file manager: ${errorText(e, 'unknown error')}`);
    }
  }, [exportedPath, setError]);

  /** A history entry: its file becomes the primary file again; the list stays. */
  const selectVersion = useCallback(
    (id: string) => {
      const v = versions.list.find((x) => x.id === id);
      if (!v || id === versions.active) return;
      store.edit((d) => ({ ...d, versions: { ...d.versions, active: id } }));
      void loadPrimary(v.path, fileName(v.path), '', 'keep');
    },
    [versions, loadPrimary, store],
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
    setPrimaryTrim: (start: number, end: number) => store.edit((d) => ({ ...d, primary: { ...d.primary, start, end } }), 'primary-trim'),
    audio,
    setAudioTrim: (start: number, end: number) => store.edit((d) => ({ ...d, audio: { ...d.audio, start, end } }), 'audio-trim'),
    crop,
    preset,
    setCrop: setCropAndPreset,
    volumePercent,
    setVolumePercent: (v: number) => store.edit((d) => ({ ...d, volumePercent: v }), 'volume'),
    quality,
    setQuality: (q: Quality) => store.edit((d) => ({ ...d, quality: q })),
    loudness,
    mix,
    setMix: (change: Partial<SoundMix>) => store.edit((d) => ({ ...d, mix: { ...d.mix, ...change } }), 'mix'),
    setLoudness: (l: Loudness) => store.edit((d) => ({ ...d, loudness: l })),
    versions,
    phase,
    exporting,
    canExport,
    nothingToKeep,
    cancelled,
    error,
    exportedPath,
    loadPrimary,
    clearPrimary,
    loadAudio,
    loadMany,
    clearAudio,
    newProject,
    runExport,
    cancelExport,
    showInFolder,
    setError,
    work,
  };
}

export type Editor = ReturnType<typeof useEditor>;
