import { useEffect, useMemo, useState } from 'react';
import { call, errorText } from '../../bridge/bridge';
import { useLatest } from '../../bridge/useCall';
import { FPS } from './definitions';
import { mediaAddress, type RenderRequest } from './templateMath';

type FrameState = { kind: 'none' } | { kind: 'loading' } | { kind: 'ready'; url: string; at: number } | { kind: 'error'; message: string };

/**
 * One frame of the real render at the playhead, drawn by the backend with the
 * render's own graph. Asking again cancels the frame being drawn; a frame for
 * settings that have since changed is dropped.
 */
export function ExactFrame({ request, aspect }: { request: RenderRequest; aspect: string }) {
  const [at, setAt] = useState(0);
  const [state, setState] = useState<FrameState>({ kind: 'none' });
  const latest = useLatest();
  const key = useMemo(() => JSON.stringify(request), [request]);
  const last = Math.max(0, (request.durationInFrames - 1) / FPS);

  useEffect(() => {
    latest.invalidate();
    setState({ kind: 'none' });
  }, [key, latest]);

  useEffect(() => {
    setAt((t) => Math.min(t, last));
  }, [last]);

  async function ask() {
    const token = latest.next();
    setState({ kind: 'loading' });
    try {
      const url = await call('TemplateService', 'PreviewFrame', request, at);
      if (latest.isCurrent(token)) setState({ kind: 'ready', url, at });
    } catch (e) {
      if (latest.isCurrent(token)) setState({ kind: 'error', message: errorText(e, 'Preview frame failed') });
    }
  }

  return (
    <section className="tpl-exact" aria-label="Exact frame">
      <div className="tpl-exact-head">
        <label htmlFor="tpl-playhead" className="tpl-label">
          Playhead <span className="tpl-mono">{at.toFixed(2)} s</span>
        </label>
        <button type="button" className="btn-secondary" onClick={() => void ask()}>
          Preview frame
        </button>
      </div>
      <input id="tpl-playhead" type="range" min={0} max={last} step={1 / FPS} value={Math.min(at, last)} onChange={(e) => setAt(Number(e.target.value))} />
      <div className="tpl-exact-frame" style={{ aspectRatio: aspect }} data-state={state.kind}>
        {state.kind === 'ready' && <img src={mediaAddress(state.url)} alt={`Rendered frame at ${state.at.toFixed(2)} s`} />}
        {state.kind === 'loading' && (
          <span className="tpl-exact-note" role="status">
            <span className="spinner" aria-hidden="true" /> Drawing frame…
          </span>
        )}
        {state.kind === 'none' && <span className="tpl-exact-note">The exact frame of the render at the playhead, drawn on request.</span>}
        {state.kind === 'error' && (
          <p className="tpl-exact-error" role="alert">
            {state.message}
          </p>
        )}
      </div>
    </section>
  );
}
