import { useEffect, useId, useState, type DragEvent } from 'react';
import { errorText } from '../../bridge/bridge';
import type { Loudness, Quality } from '../../bridge/records';
import { useBackendEvent } from '../../bridge/useBackendEvent';
import { EventProgressBar } from '../../components/EventProgressBar/EventProgressBar';
import { FileDropZone, nativeDropsFor, NATIVE_DROP_ATTRIBUTE } from '../../components/FileDropZone/FileDropZone';
import { acceptedExtensions } from '../../components/FileDropZone/pickerFilter';
import { dragHasFiles, saveWebDrop } from '../../components/FileDropZone/webDrop';
import { fileName, formatDuration } from '../../components/format';
import { AppIcon } from '../../components/icons/icons';
import { useKeyStatus, type Handoff } from '../../shared/providers';
import { call } from '../../bridge/bridge';
import { AIRefinePanel } from '../../components/ai/AIRefinePanel';
import { VersionHistory } from '../../components/ai/VersionHistory';
import { CropTool } from './CropTool';
import { splitError } from './intake';
import { MixPreview } from './MixPreview';
import { mixedLength } from './soundMix';
import { MusicBedControls } from '../../components/MusicBed/MusicBedControls';
import { AUDIO_ACCEPT, PRIMARY, type EditorKind } from './kinds';
import { Trimmer } from './Trimmer';
import { WorkBar, workBarProps, type RecentKind } from '../../components/WorkBar/WorkBar';
import { hasWork } from './editorWork';
import { useEditor } from './useEditor';
import './EditorScreen.css';
import { CredentialsLine } from '../../components/CredentialsLine/CredentialsLine';

interface Props {
  kind: EditorKind;
  handoff: Handoff | null;
  onHandoffConsumed: () => void;
}

const QUALITIES: { value: Quality; label: string }[] = [
  { value: 'high', label: 'High (CRF 18, slow)' },
  { value: 'medium', label: 'Medium (CRF 23)' },
  { value: 'fast', label: 'Fast (CRF 28)' },
];

const LOUDNESS: { value: Loudness; label: string }[] = [
  { value: 'off', label: 'Off (as recorded)' },
  { value: 'social', label: 'Social (−14 LUFS)' },
  { value: 'podcast', label: 'Podcast (−16 LUFS)' },
];

/** An error line: the sentence, and the technical cause behind a "Details" disclosure. */
function EditorError({ text, fallback, className }: { text: string; fallback: string; className: string }) {
  const { message, details } = splitError(text, fallback);
  return (
    <div className={className} role="alert">
      <p>{message}</p>
      {details && (
        <details className="editor-error-details">
          <summary>Details</summary>
          <pre>{details}</pre>
        </details>
      )}
    </div>
  );
}

const RECENT_KINDS: Record<EditorKind, readonly RecentKind[]> = {
  image: [
    { icon: 'image', extensions: acceptedExtensions(PRIMARY.image.accept), preview: 'image' },
    { icon: 'music', extensions: acceptedExtensions(AUDIO_ACCEPT), preview: 'none' },
  ],
  video: [
    { icon: 'video', extensions: acceptedExtensions(PRIMARY.video.accept), preview: 'video' },
    { icon: 'music', extensions: acceptedExtensions(AUDIO_ACCEPT), preview: 'none' },
  ],
};

/** One editor screen: drop zones, the preview with its crop, the trimmers and the export. */
export function EditorScreen({ kind, handoff, onHandoffConsumed }: Props) {
  const ed = useEditor(kind);
  const primaryInfo = PRIMARY[kind];
  const areaId = `editor-${useId().replace(/[^a-zA-Z0-9-]/g, '')}`;
  const [dragDepth, setDragDepth] = useState(0);
  const [loadingText, setLoadingText] = useState<string | null>(null);
  const [video, setVideo] = useState<HTMLVideoElement | null>(null);
  const [audioMedia, setAudioMedia] = useState<HTMLAudioElement | null>(null);

  const keys = useKeyStatus();
  const { mergeStatus } = keys;
  // Which keys exist, asked once when the screen opens; a failure counts as no key.
  useEffect(() => {
    call('PreferencesService', 'HasAPIKey')
      .catch(() => false)
      .then((google) => mergeStatus({ google }));
    call('PreferencesService', 'HasRunwayAPIKey')
      .catch(() => false)
      .then((runway) => mergeStatus({ runway }));
  }, [mergeStatus]);

  // A hand-off from the AI screen is loaded once, then reported consumed.
  useEffect(() => {
    if (!handoff) return;
    onHandoffConsumed();
    void ed.loadPrimary(handoff.path, fileName(handoff.path) || primaryInfo.fallbackName, handoff.prompt);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [handoff]);

  // Drops on the editor area: every file is probed and goes to the slot it fits.
  useBackendEvent('files-dropped', (event) => {
    setDragDepth(0); // the shell took the drop; the page never sees it end
    const paths = nativeDropsFor(event, areaId);
    if (paths.length === 0) return;
    const files = paths.map((path) => ({ path, name: fileName(path) }));
    setLoadingText(`Loading ${files.map((f) => f.name).join(', ')}`);
    ed.loadMany(files).finally(() => setLoadingText(null));
  });

  async function onWebDrop(e: DragEvent) {
    if (!dragHasFiles(e)) return;
    e.preventDefault();
    setDragDepth(0);
    const dropped = Array.from(e.dataTransfer.files);
    if (dropped.length === 0) return;
    setLoadingText(`Loading ${dropped.map((f) => f.name).join(', ')}`);
    try {
      const files = [];
      for (const file of dropped) files.push({ path: await saveWebDrop(file), name: file.name });
      await ed.loadMany(files);
    } catch (err) {
      console.error('Drop failed:', err);
      ed.setError(errorText(err, 'Drop failed'));
    } finally {
      setLoadingText(null);
    }
  }

  const dropHandlers = {
    onDragEnter: (e: DragEvent) => {
      if (!dragHasFiles(e)) return;
      e.preventDefault();
      setDragDepth((d) => d + 1);
    },
    onDragOver: (e: DragEvent) => {
      if (dragHasFiles(e)) e.preventDefault();
    },
    onDragLeave: (e: DragEvent) => {
      if (dragHasFiles(e)) setDragDepth((d) => Math.max(0, d - 1));
    },
    onDrop: (e: DragEvent) => void onWebDrop(e),
  };

  const audioDuration = ed.audio.duration > 0 ? formatDuration(ed.audio.duration) : undefined;
  const primaryDuration = kind === 'video' && ed.primary.duration > 0 ? formatDuration(ed.primary.duration) : undefined;
  const primaryZone = (compact: boolean) => (
    <FileDropZone
      label={primaryInfo.label}
      accept={primaryInfo.accept}
      path={ed.primary.path}
      name={ed.primary.name}
      onDrop={(p, n) => ed.loadPrimary(p, n)}
      onDropMany={ed.loadMany}
      onClear={ed.clearPrimary}
      icon={kind}
      compact={compact}
      previewURL={kind === 'image' ? ed.primary.url : ed.primary.poster}
      previewKind={kind}
      durationText={primaryDuration}
    />
  );
  const audioZone = (compact: boolean) => (
    <FileDropZone
      label="Audio"
      accept={AUDIO_ACCEPT}
      path={ed.audio.path}
      name={ed.audio.name}
      onDrop={(p, n) => ed.loadAudio(p, n)}
      onDropMany={ed.loadMany}
      onClear={ed.clearAudio}
      icon="music"
      compact={compact}
      previewKind="audio"
      durationText={audioDuration}
    />
  );

  const empty = !ed.primary.path && !ed.audio.path;
  const outputSeconds = mixedLength(kind, ed.audio.path ? ed.audio : null, kind === 'video' ? ed.primary : undefined, ed.mix);
  const volumeIcon = ed.volumePercent === 0 ? 'volume-mute' : ed.volumePercent < 100 ? 'volume-low' : 'volume-high';

  const { work } = ed;
  // The saved work comes first: edits made before it arrives would be lost.
  if (work.meta.restoring) return <div className={`editor editor-${kind}`} data-editor={kind} aria-busy="true" />;
  return (
    <div className={`editor editor-${kind}`} {...{ [NATIVE_DROP_ATTRIBUTE]: areaId }} data-drop-target="true" data-editor={kind} {...dropHandlers}>
      <div className="editor-workbar">
        <WorkBar
          {...workBarProps(work)}
          onNew={() => void ed.newProject()}
          hasWork={hasWork(work.state)}
          recentKinds={RECENT_KINDS[kind]}
          onOpenRecent={(path) => void ed.loadMany([{ path, name: fileName(path) }])}
        />
      </div>
      {empty ? (
        <div className="editor-empty">
          {primaryZone(false)}
          {audioZone(false)}
          {ed.error && <EditorError className="editor-error editor-empty-error" text={ed.error} fallback="This file cannot be used" />}
        </div>
      ) : (
        <div className="editor-filled">
          <div className="editor-main">
            <VersionHistory versions={ed.versions.list} active={ed.versions.active} onSelect={ed.selectVersion} />
            <div className="editor-preview">
              <CropTool
                kind={kind}
                src={ed.primary.url}
                poster={ed.primary.poster}
                width={ed.primary.width}
                height={ed.primary.height}
                crop={ed.crop}
                preset={ed.preset}
                onChange={ed.setCrop}
                videoRef={setVideo}
              />
            </div>
            <div className="editor-timelines">
              {kind === 'video' && ed.primary.duration > 0 && (
                <Trimmer kind="video" duration={ed.primary.duration} peaks={ed.primary.peaks} start={ed.primary.start} end={ed.primary.end} onChange={ed.setPrimaryTrim} media={video} />
              )}
              {ed.audio.duration > 0 && (
                <Trimmer kind="audio" duration={ed.audio.duration} peaks={ed.audio.peaks} start={ed.audio.start} end={ed.audio.end} onChange={ed.setAudioTrim} media={audioMedia} />
              )}
              {ed.audio.url && <audio ref={setAudioMedia} src={ed.audio.url} preload="auto" />}
              {ed.exporting && <EventProgressBar eventName="video:progress" label="Export progress" />}
            </div>
          </div>
          <aside className="side-panel editor-sidebar">
            <section>
              <h2>Files</h2>
              {primaryZone(true)}
              {audioZone(true)}
            </section>
            {ed.primary.path && (
              <AIRefinePanel
                mediaType={kind}
                file={ed.primary.path}
                onRefined={(path, prompt) => void ed.addRefinement(path, prompt)}
                initialPrompt={ed.refinePrompt}
                googleKey={keys.flags.google === true}
                runwayKey={keys.flags.runway === true}
              />
            )}
            <section>
              <h2>Settings</h2>
              <label className="editor-field">
                <span className="editor-field-head">
                  <AppIcon name={volumeIcon} size={16} />
                  Volume
                  <span className="editor-field-value">{ed.volumePercent}%</span>
                </span>
                <input type="range" min={0} max={200} step={5} value={ed.volumePercent} onChange={(e) => ed.setVolumePercent(Number(e.target.value))} aria-label="Volume" />
              </label>
              <label className="editor-field">
                <span className="editor-field-head">Quality</span>
                <select value={ed.quality} onChange={(e) => ed.setQuality(e.target.value as Quality)} aria-label="Quality">
                  {QUALITIES.map((q) => (
                    <option key={q.value} value={q.value}>
                      {q.label}
                    </option>
                  ))}
                </select>
              </label>
              <label className="editor-field">
                <span className="editor-field-head">Loudness</span>
                <select value={ed.loudness} onChange={(e) => ed.setLoudness(e.target.value as Loudness)} aria-label="Loudness" aria-describedby={`${kind}-loudness-hint`}>
                  {LOUDNESS.map((l) => (
                    <option key={l.value} value={l.value}>
                      {l.label}
                    </option>
                  ))}
                </select>
                <span className="editor-hint" id={`${kind}-loudness-hint`}>
                  Measures the sound, then sets it to the level feeds or podcasts play at, peaks at most −1 dBTP.
                </span>
              </label>
            </section>
            {(kind === 'video' || ed.audio.path) && (
              <section className="editor-sound" aria-label="Sound">
                <h2>Sound</h2>
                <MusicBedControls
                  idPrefix={kind}
                  mix={ed.mix}
                  onChange={ed.setMix}
                  video={kind === 'video'}
                  music={Boolean(ed.audio.path)}
                  warning={
                    ed.nothingToKeep && (
                      <p className="editor-hint editor-warning" role="status">
                        {ed.primary.name} has no sound of its own — there is nothing to keep. Turn this off, or choose a video with sound.
                      </p>
                    )
                  }
                />
                {kind === 'video' && ed.primary.url && (
                  <MixPreview
                    videoUrl={ed.primary.url}
                    musicUrl={ed.audio.url}
                    video={ed.primary}
                    music={ed.audio.path ? ed.audio : null}
                    mix={ed.mix}
                    musicPercent={ed.volumePercent}
                    length={outputSeconds}
                    picture={video}
                  />
                )}
              </section>
            )}
            <section className="editor-export">
              <h2>Export</h2>
              {!ed.exporting && !ed.canExport && (
                <p className="editor-status">
                  {ed.nothingToKeep
                    ? 'Turn off "Keep original sound" to export this video.'
                    : !ed.primary.path || (!ed.audio.path && !(kind === 'video' && ed.mix.keepOriginal))
                      ? kind === 'image'
                        ? 'Add an image and an audio file to export.'
                        : 'Add a video and an audio file (or keep its original sound) to export.'
                      : 'Reading the files…'}
                </p>
              )}
              {ed.canExport && outputSeconds > 0 && (
                <p className="editor-status" data-output-length>
                  The video will be {formatDuration(outputSeconds)} long.
                </p>
              )}
              {ed.error && <EditorError className="editor-error" text={ed.error} fallback="The export failed — nothing was saved" />}
              {ed.cancelled && (
                <p className="editor-cancelled" role="status">
                  Export cancelled
                </p>
              )}
              {ed.exportedPath && (
                <div className="editor-success" role="status">
                  <span>Exported!</span>
                  <button type="button" className="btn-secondary" onClick={() => void ed.showInFolder()}>
                    <AppIcon name="folder" size={14} /> Show in folder
                  </button>
                </div>
              )}
              {ed.exportedPath && <CredentialsLine path={ed.exportedPath} />}
              <button type="button" className="btn-primary editor-export-button" disabled={!ed.canExport} onClick={() => void ed.runExport()}>
                {ed.exporting ? 'Exporting...' : 'Export Video'}
              </button>
              {ed.exporting && (
                <button type="button" className="btn-secondary" disabled={ed.phase === 'cancelling'} onClick={() => void ed.cancelExport()}>
                  {ed.phase === 'cancelling' ? 'Cancelling…' : 'Cancel export'}
                </button>
              )}
            </section>
          </aside>
        </div>
      )}
      {dragDepth > 0 && !loadingText && (
        <div className="editor-overlay" aria-hidden="true">
          <AppIcon name="upload" size={36} />
          <span>{primaryInfo.overlay}</span>
        </div>
      )}
      {loadingText && (
        <div className="editor-overlay" role="status">
          <span className="spinner" aria-hidden="true" />
          <span>{loadingText}</span>
        </div>
      )}
    </div>
  );
}
