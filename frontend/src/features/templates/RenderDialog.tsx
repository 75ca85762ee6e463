import { useEffect, useRef, useState } from 'react';
import { call, errorText } from '../../bridge/bridge';
import { useBackendEvent } from '../../bridge/useBackendEvent';
import { EtaEstimator } from '../../components/EventProgressBar/eta';
import { formatSpan } from '../../components/format';
import { AppIcon } from '../../components/icons/icons';
import { PREPARING, failedView, onDone, onError, onProgress, stageLabel, type RenderView } from './renderState';
import { beginWork, useWorkScreen } from '../../shared/runningWork';
import { lengthWarnings, platformById } from './platforms';
import { mediaAddress } from '../../bridge/media';
import type { RenderRequest } from './templateMath';
import { CredentialsLine } from '../../components/CredentialsLine/CredentialsLine';

interface Props {
  open: boolean;
  request: RenderRequest;
  /** The file name the render is offered under ("episode-12-audiogram.mp4"); a free variant of it is used. */
  suggestedName: string;
  assetCount: number;
  /** What the render still needs ("Add an audio file to render this template"); null when ready. */
  missing: string | null;
  onClose: () => void;
  /** Runs with the published video's path when a render succeeds. */
  onRendered?: (path: string) => void;
}

/** The modal that renders the template to MP4: idle, rendering, done, error. */
export function RenderDialog({ open, request, suggestedName, assetCount, missing, onClose, onRendered }: Props) {
  const screen = useWorkScreen();
  const [view, setView] = useState<RenderView>({ kind: 'idle' });
  const [saveNote, setSaveNote] = useState('');
  const [now, setNow] = useState(() => Date.now());
  const inFlight = useRef(false);
  const renderToken = useRef(0);
  const eta = useRef(new EtaEstimator());
  const rendering = view.kind === 'rendering';

  useEffect(() => {
    if (open) {
      setView({ kind: 'idle' });
      setSaveNote('');
    }
  }, [open]);

  useEffect(() => {
    if (!rendering) return;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [rendering]);

  useBackendEvent('template:progress', (e) => {
    if (!inFlight.current) return;
    setView((v) => {
      const next = onProgress(v, e);
      if (next.kind === 'rendering') {
        const at = Date.now();
        eta.current.add({ at, percent: next.progress * 100 });
        setNow(at);
      }
      return next;
    });
  });
  useBackendEvent('template:done', (e) => {
    if (inFlight.current) setView((v) => onDone(v, e));
  });
  useBackendEvent('template:error', (e) => {
    if (inFlight.current) setView(onError(e));
  });

  async function render() {
    // Only the latest render's answer counts (a cancelled one may settle after "Render" was pressed again).
    const token = ++renderToken.current;
    inFlight.current = true;
    eta.current.reset();
    setSaveNote('');
    setView(PREPARING);
    const endWork = beginWork('the template render', screen);
    try {
      // A name of its own in the output folder; without one the render is named by its time.
      const named = request.formats?.length
        ? call('TemplateService', 'FreeFormatsOutputName', suggestedName, request.formats)
        : call('TemplateService', 'FreeOutputName', suggestedName);
      const outputName = await named.catch((e) => {
        console.warn('No free name for the render:', e);
        return '';
      });
      if (request.formats && request.formats.length > 0) {
        // One job for every ticked platform: each video with its receipt, poster and caption files.
        const result = await call('TemplateService', 'RenderFormats', { ...request, outputName });
        if (token === renderToken.current && result.outputs.length > 0) {
          setView({ kind: 'done', path: result.outputs[0], others: result.outputs.slice(1), warnings: result.warnings });
          onRendered?.(result.outputs[0]);
        }
      } else {
        const path = await call('TemplateService', 'Render', { ...request, outputName });
        if (token === renderToken.current) {
          setView({ kind: 'done', path });
          onRendered?.(path);
        }
      }
    } catch (e) {
      if (token === renderToken.current) setView(failedView(errorText(e, 'Render failed')));
    } finally {
      endWork();
      if (token === renderToken.current) inFlight.current = false;
    }
  }

  function cancel() {
    call('TemplateService', 'Cancel').catch((e) => setView({ kind: 'error', message: errorText(e, 'Cancel failed') }));
    setView({ kind: 'idle' });
  }

  async function saveCopy(path: string) {
    setSaveNote('');
    try {
      const saved = await call('TemplateService', 'SaveCopy', path);
      if (saved) setSaveNote(`Saved to ${saved}`);
    } catch (e) {
      setSaveNote(errorText(e, 'Could not save the copy'));
    }
  }

  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && !rendering) onClose();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [open, rendering, onClose]);

  if (!open) return null;
  const seconds = (request.durationInFrames / 30).toFixed(1);
  const formats = request.formats ?? [];
  const tooLong = lengthWarnings(formats, request.durationInFrames / request.fps);
  const { remainingSeconds, elapsedSeconds } = eta.current.estimate(now);
  return (
    <div className="tpl-modal-backdrop" onMouseDown={(e) => e.target === e.currentTarget && !rendering && onClose()}>
      <div className="tpl-modal" role="dialog" aria-modal="true" aria-labelledby="tpl-render-title" data-view={view.kind}>
        <header className="tpl-modal-head">
          <h2 id="tpl-render-title">Render to MP4</h2>
          <button type="button" className="tpl-modal-close" aria-label="Close" title="Close" disabled={rendering} onClick={onClose}>
            <AppIcon name="close" size={16} />
          </button>
        </header>
        {view.kind === 'idle' && (
          <>
            <p className="tpl-modal-sub">Export this template with the selected format and duration.</p>
            <dl className="tpl-summary">
              <dt>Template</dt>
              <dd>{request.templateId}</dd>
              <dt>Format</dt>
              {formats.length > 0 ? (
                <dd>{formats.map((id) => `${platformById(id)?.label ?? id} (${platformById(id)?.width} x ${platformById(id)?.height})`).join(', ')}</dd>
              ) : (
                <dd>
                  {request.width} x {request.height}
                </dd>
              )}
              <dt>Duration</dt>
              <dd>
                {seconds}s at {request.fps} fps
              </dd>
              <dt>Assets</dt>
              <dd>{assetCount}</dd>
            </dl>
            {missing && (
              <p className="tpl-missing" role="status">
                {missing}
              </p>
            )}
            {tooLong.map((w) => (
              <p key={w} className="tpl-warning" role="status">
                {w}
              </p>
            ))}
            <div className="tpl-modal-actions">
              <button type="button" className="btn-primary" disabled={missing !== null} onClick={() => void render()}>
                Render
              </button>
              <button type="button" className="btn-secondary" onClick={() => void call('TemplateService', 'OpenOutputDir').catch(() => {})}>
                Reveal output folder
              </button>
            </div>
          </>
        )}
        {view.kind === 'rendering' && (
          <>
            <p className="tpl-modal-sub">Rendering, please keep this window open.</p>
            <div className="tpl-progress" role="progressbar" aria-label="Render progress" aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(view.progress * 100)}>
              <div className="tpl-progress-line">
                <span className="tpl-stage">{stageLabel(view.stage)}</span>
                <span className="tpl-percent">{Math.round(view.progress * 100)}%</span>
              </div>
              <div className="tpl-progress-track">
                <div className="tpl-progress-fill" style={{ width: `${view.progress * 100}%` }} />
              </div>
              <div className="tpl-progress-line tpl-muted">
                <span>{view.rendered !== null && view.total !== null ? `Frame ${view.rendered} of ${view.total}` : ''}</span>
                <span>
                  {formatSpan(elapsedSeconds)} elapsed{remainingSeconds !== null ? ` · about ${formatSpan(remainingSeconds)} left` : ''}
                </span>
              </div>
            </div>
            <div className="tpl-modal-actions">
              <button type="button" className="btn-secondary" onClick={cancel}>
                Cancel
              </button>
            </div>
          </>
        )}
        {view.kind === 'done' && (
          <>
            <p className="tpl-modal-sub">Render complete.</p>
            <video className="tpl-result" src={mediaAddress(view.path)} controls autoPlay loop />
            <p className="tpl-path">{view.path}</p>
            {view.others && view.others.length > 0 && (
              <ul className="tpl-more-outputs" aria-label="The other formats">
                {view.others.map((o) => (
                  <li key={o} className="tpl-more-path">
                    {o}
                  </li>
                ))}
              </ul>
            )}
            {view.warnings?.map((w) => (
              <p key={w} className="tpl-warning" role="status">
                {w}
              </p>
            ))}
            <CredentialsLine path={view.path} />
            <div className="tpl-modal-actions">
              <button type="button" className="btn-primary" onClick={() => void call('VideoService', 'OpenInFileManager', view.path).catch(() => {})}>
                Reveal in file manager
              </button>
              <button type="button" className="btn-secondary" onClick={() => void saveCopy(view.path)}>
                Save a copy
              </button>
              <button type="button" className="btn-secondary" onClick={() => setView({ kind: 'idle' })}>
                Render again
              </button>
            </div>
            {saveNote && (
              <p className="tpl-save-note" role="status">
                {saveNote}
              </p>
            )}
          </>
        )}
        {view.kind === 'cancelled' && (
          <>
            <p className="tpl-modal-sub tpl-cancelled" role="status">
              Render cancelled
            </p>
            <div className="tpl-modal-actions">
              <button type="button" className="btn-secondary" onClick={() => setView({ kind: 'idle' })}>
                Render again
              </button>
            </div>
          </>
        )}
        {view.kind === 'error' && (
          <>
            <div className="tpl-error" role="alert">
              <AppIcon name="warning" size={20} />
              <pre>{view.message}</pre>
            </div>
            <div className="tpl-modal-actions">
              <button type="button" className="btn-secondary" onClick={() => setView({ kind: 'idle' })}>
                Try again
              </button>
            </div>
          </>
        )}
      </div>
    </div>
  );
}
