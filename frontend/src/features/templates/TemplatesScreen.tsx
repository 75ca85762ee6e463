import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { call } from '../../bridge/bridge';
import { CropPresetList } from '../../components/crop/CropPresetList';
import { AppIcon } from '../../components/icons/icons';
import { FPS, TEMPLATES, templateById } from './definitions';
import { CaptionEditor, INITIAL_CAPTIONS } from './CaptionEditor';
import { ExactFrame } from './ExactFrame';
import { PreviewDropTarget } from './PreviewDropTarget';
import { PlatformPicker } from './PlatformPicker';
import { platformById, safeInsets } from './platforms';
import { PropertyForm } from './PropertyForm';
import { SafeZoneOverlay } from './SafeZoneOverlay';
import { RenderDialog } from './RenderDialog';
import { previewLimits, TemplatePreview } from './previews/Previews';
import { addedMessage, assignDrop, batchRenders, buildRequest, missingForRender, renderFileName, slotKinds, TEMPLATE_PRESETS } from './templateMath';
import { usePlayhead } from './usePlayhead';
import { templatesCodec, useTemplateState } from './useTemplateState';
import { useToasts } from './useToasts';
import { WorkBar, workBarProps, type RecentKind } from '../../components/WorkBar/WorkBar';
import { fileName } from '../../components/format';
import { FileDropZone } from '../../components/FileDropZone/FileDropZone';
import { useQueue } from '../../shared/queue';
import { EXTENSIONS } from './templateMath';
import './TemplatesScreen.css';

const dotted = (exts: readonly string[]) => exts.map((e) => `.${e}`);
const RECENT_KINDS: readonly RecentKind[] = [
  { icon: 'image', extensions: dotted(EXTENSIONS.image), preview: 'image' },
  { icon: 'video', extensions: dotted(EXTENSIONS.video), preview: 'video' },
  { icon: 'music', extensions: dotted(EXTENSIONS.audio), preview: 'none' },
];

const INITIAL_TEXT = JSON.stringify(templatesCodec.encode(templatesCodec.initial()));

/** The template studio: pick a template, edit it, preview it, render it. */
export function TemplatesScreen() {
  const { selected, setSelected, def, current, update, patch, reset, preset, work } = useTemplateState();
  const { toasts, show } = useToasts();
  const queue = useQueue();
  const [dialogOpen, setDialogOpen] = useState(false);
  const captions = current.captions ?? INITIAL_CAPTIONS;
  const mediaPath =
    selected === 'AnimatedCaption'
      ? current.assets.videoPath || current.assets.audioPath || ''
      : selected === 'KenBurnsSlideshow' && current.props.fitToSong === 'pictures'
        ? current.assets.audioPath || ''
        : '';
  // Captions from the speech replace the typed text (and a dropped subtitle file) once they are in use.
  const assets = useMemo(
    () => (captions.source !== 'typed' && captions.subtitlePath ? { ...current.assets, subtitlePath: captions.subtitlePath } : current.assets),
    [current.assets, captions.source, captions.subtitlePath],
  );
  const ticked = useMemo(() => current.platforms ?? [], [current.platforms]);
  const shown = ticked.length > 0 ? platformById(current.shown ?? ticked[0]) : undefined;
  // With platforms ticked the render makes each of them; the previews show one.
  const request = useMemo(() => {
    const r = buildRequest(def, current.props, assets, current.preset, current.duration);
    const withPoster = current.posterTime === undefined ? r : { ...r, props: { ...r.props, posterTime: current.posterTime } };
    return ticked.length > 0 ? { ...withPoster, formats: ticked } : withPoster;
  }, [def, current, assets, ticked]);
  const frame = shown ? { outW: shown.width, outH: shown.height } : preset;
  const frameRequest = useMemo(
    () => (shown ? { ...request, width: shown.width, height: shown.height, formats: [shown.id] } : request),
    [request, shown],
  );

  // Animated Caption lasts as long as its video or sound; a slideshow fitted to its song, as the song.
  const timedBy = selected === 'KenBurnsSlideshow' ? 'KenBurnsSlideshow' : 'AnimatedCaption';
  useEffect(() => {
    if (!mediaPath) {
      patch((s) => (s.mediaSeconds ? { ...s, mediaSeconds: 0 } : s), timedBy);
      return;
    }
    let live = true;
    call('VideoService', 'GetMediaInfo', mediaPath)
      .then((info) => live && patch((s) => ({ ...s, mediaSeconds: info.duration }), timedBy))
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [mediaPath, patch, timedBy]);

  const exportSidecars = useCallback(
    (output: string) => {
      if (selected !== 'AnimatedCaption' || captions.source === 'typed' || !captions.subtitlePath || captions.lines.length === 0) return;
      call('TranscriptionService', 'ExportCaptions', captions.lines, captions.transcript?.language ?? '', output).catch(() => {});
    },
    [selected, captions],
  );
  const aspect = `${frame.outW} / ${frame.outH}`;
  const missing = missingForRender(def, current.assets);
  const seconds = request.durationInFrames / FPS;
  const clock = usePlayhead(Math.max(0, (request.durationInFrames - 1) / FPS));
  // Both views keep the format's shape: as wide as the column allows, no
  // wider than 720 px and no taller than 70 % of the window.
  const viewWidth = `min(720px, calc(70vh * ${frame.outW / frame.outH}))`;
  const limits = previewLimits(selected, current.props);
  // The waveform showing a part of its sound lasts as long as the part.
  const bySegment = selected === 'WaveformVisualizer' && typeof current.props.segmentLength === 'number' && current.props.segmentLength > 0;
  // A part belongs to its sound: another sound starts again from the whole.
  const waveAudio = work.state.states.WaveformVisualizer.assets.audioPath ?? '';
  const lastWaveAudio = useRef(waveAudio);
  const restoring = work.meta.restoring;
  useEffect(() => {
    if (lastWaveAudio.current === waveAudio) return;
    lastWaveAudio.current = waveAudio;
    if (restoring) return;
    patch((s) => (s.props.segmentStart || s.props.segmentLength ? { ...s, props: { ...s.props, segmentStart: 0, segmentLength: 0 }, duration: templateById('WaveformVisualizer').duration } : s), 'WaveformVisualizer');
  }, [waveAudio, patch, restoring]);

  const onFile = useCallback(
    (path: string, name: string, type: string) => {
      let message = '';
      update((s) => {
        const a = assignDrop(def, s.props, s.assets, path, name, type);
        if (!a.ok) {
          message = a.message;
          return s;
        }
        message = addedMessage(name, a.field);
        call('PreferencesService', 'AddRecentFile', path).catch((e) => console.warn('Could not remember the recent file:', e));
        return { ...s, props: a.props, assets: a.assets };
      });
      show(message);
    },
    [def, update, show],
  );

  const renderForAll = useCallback(
    async (files: { path: string; name: string }[]) => {
      const { renders, refused } = batchRenders(def, current.props, assets, current.preset, current.duration, files);
      if (renders.length > 0) await queue.addRequests(renders);
      const queued = renders.length === 1 ? '1 render queued' : `${renders.length} renders queued`;
      show(renders.length > 0 ? `${queued} — see the Queue tab${refused.length ? `; ${refused[0]}` : ''}` : refused[0] ?? 'No files to render');
    },
    [def, current, assets, queue, show],
  );
  const batchAccept = useMemo(
    () => Object.fromEntries(slotKinds(def).map((k) => [`${k}/*`, dotted(EXTENSIONS[k])])),
    [def],
  );

  // The saved work comes first: edits made before it arrives would be lost.
  if (work.meta.restoring) return <div className="tpl-screen" aria-busy="true" />;

  return (
    <div className="tpl-screen">
      <div className="tpl-main">
        <WorkBar
          {...workBarProps(work)}
          onNew={() => work.store.edit(() => templatesCodec.initial())}
          hasWork={JSON.stringify(templatesCodec.encode(work.state)) !== INITIAL_TEXT}
          recentKinds={RECENT_KINDS}
          onOpenRecent={(path) => onFile(path, fileName(path), '')}
        />
        <div className="tpl-stage">
          <figure className="tpl-view" style={{ maxWidth: viewWidth }}>
            <figcaption>Live preview</figcaption>
            <div className="tpl-player" style={{ aspectRatio: aspect }}>
              <PreviewDropTarget def={def} onFile={onFile} toast={show} toasts={toasts}>
                <TemplatePreview
                  id={selected}
                  props={current.props}
                  assets={current.assets}
                  width={frame.outW}
                  height={frame.outH}
                  t={clock.t}
                  duration={seconds}
                  safe={shown ? safeInsets(shown) : undefined}
                />
              </PreviewDropTarget>
              {shown && <SafeZoneOverlay platform={shown.id} />}
            </div>
          </figure>
          <figure className="tpl-view" style={{ maxWidth: viewWidth }}>
            <figcaption>Exact frame</figcaption>
            <div className="tpl-exact-wrap">
              <ExactFrame request={frameRequest} at={clock.at} missing={missing} aspect={aspect} />
              {shown && <SafeZoneOverlay platform={shown.id} />}
            </div>
          </figure>
        </div>
        <div className="tpl-transport">
          <button type="button" className="btn-secondary" onClick={clock.toggle} aria-pressed={clock.playing}>
            {clock.playing ? 'Pause' : 'Play'}
          </button>
          <label htmlFor="tpl-playhead" className="tpl-label">
            Playhead <span className="tpl-mono">{clock.at.toFixed(2)} s</span>
          </label>
          <input
            id="tpl-playhead"
            type="range"
            min={0}
            max={Math.max(0, (request.durationInFrames - 1) / FPS)}
            step={1 / FPS}
            value={clock.at}
            onChange={(e) => clock.setAt(Number(e.target.value))}
          />
          <button type="button" className="btn-secondary" onClick={() => update((s) => ({ ...s, posterTime: Math.round(clock.at * FPS) / FPS }))}>
            Use as poster
          </button>
          <span className="tpl-poster-note tpl-mono" role="status">
            {current.posterTime === undefined ? (selected === 'WaveformVisualizer' ? 'Poster: most movement' : 'Poster: middle') : `Poster at ${current.posterTime.toFixed(2)} s`}
          </span>
          {current.posterTime !== undefined && (
            <button type="button" className="btn-secondary" onClick={() => update((s) => ({ ...s, posterTime: undefined }))}>
              Automatic poster
            </button>
          )}
        </div>
        {limits && <p className="tpl-limits">{limits}</p>}
        <div className="tpl-caption">
          <AppIcon name="video" size={18} />
          <div>
            <h2>{def.label}</h2>
            <p>{def.description}</p>
          </div>
        </div>
      </div>
      <aside className="side-panel tpl-sidebar">
        <section>
          <h3>Template</h3>
          <div className="tpl-choices">
            {TEMPLATES.map((t) => (
              <button key={t.id} type="button" className="tpl-choice" aria-pressed={t.id === selected} onClick={() => setSelected(t.id)}>
                <span>{t.label}</span>
                <span className="tpl-mono tpl-id">{t.id}</span>
              </button>
            ))}
          </div>
        </section>
        <section>
          <h3>Format</h3>
          <CropPresetList presets={TEMPLATE_PRESETS} selected={ticked.length > 0 ? '' : current.preset} onSelect={(p) => p && update((s) => ({ ...s, preset: p.label, platforms: [], shown: '' }))} />
          <PlatformPicker ticked={ticked} shown={shown?.id ?? ''} onChange={(next, show) => update((s) => ({ ...s, platforms: next, shown: show }))} />
        </section>
        <section>
          <h3>
            Duration {def.derived && <span className="tpl-tag">auto</span>}
          </h3>
          <label className="tpl-label" htmlFor="tpl-duration">
            Template duration <span className="tpl-mono tpl-value">{current.duration.toFixed(1)}s</span>
          </label>
          <input
            id="tpl-duration"
            type="range"
            min={1}
            max={30}
            step={0.5}
            disabled={def.derived || bySegment}
            value={Math.min(30, current.duration)}
            onChange={(e) => update((s) => ({ ...s, duration: Number(e.target.value) }), 'duration')}
          />
          {bySegment && <p className="tpl-hint">As long as the part of the sound.</p>}
          {def.derived && (
            <p className="tpl-hint">{mediaPath ? (selected === 'KenBurnsSlideshow' ? 'As long as the song.' : 'As long as the video or sound.') : 'Calculated from the caption or slideshow settings.'}</p>
          )}
        </section>
        <section>
          <h3>Settings</h3>
          <PropertyForm def={def} state={current} onChange={update} />
        </section>
        {selected === 'AnimatedCaption' && (
          <section>
            <h3>Captions</h3>
            <CaptionEditor
              mediaPath={mediaPath}
              script={typeof current.props.caption === 'string' ? current.props.caption : ''}
              state={captions}
              onChange={(next) => update((s) => ({ ...s, captions: next }), undefined, 'AnimatedCaption')}
            />
          </section>
        )}
        {slotKinds(def).length > 0 && (
          <section className="tpl-batch">
            <h3>Render for all these files</h3>
            <p className="tpl-hint">Drop several files: this template renders once for each, in the batch queue.</p>
            <FileDropZone
              label="Files to render"
              accept={batchAccept}
              path=""
              name=""
              icon="upload"
              compact
              onDrop={(path, name) => renderForAll([{ path, name }])}
              onDropMany={renderForAll}
              onClear={() => {}}
            />
          </section>
        )}
        <div className="tpl-buttons">
          <button type="button" className="btn-secondary" onClick={reset}>
            Reset template
          </button>
          <button type="button" className="btn-primary" onClick={() => setDialogOpen(true)}>
            Render to MP4
          </button>
        </div>
      </aside>
      <RenderDialog
        open={dialogOpen}
        request={request}
        suggestedName={renderFileName(def, current.props, current.assets)}
        assetCount={Object.keys(assets).length}
        missing={missing}
        onClose={() => setDialogOpen(false)}
        onRendered={exportSidecars}
      />
    </div>
  );
}
