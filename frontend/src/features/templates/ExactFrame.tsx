import { useEffect, useMemo, useState } from 'react';
import { call, errorText } from '../../bridge/bridge';
import { useLatest } from '../../bridge/useCall';
import { mediaAddress } from '../../bridge/media';
import type { RenderRequest } from './templateMath';

type FrameState = { kind: 'none' } | { kind: 'loading'; url: string | null } | { kind: 'ready'; url: string; at: number } | { kind: 'error'; message: string };

/** How long the settings must stay put before the frame is asked for. */
export const EXACT_FRAME_DELAY_MS = 250;

/**
 * One frame of the real render at the playhead, drawn by the backend with the
 * render's own graph. It is drawn again shortly after every change of the
 * settings or the playhead; asking again cancels the frame being drawn (the
 * backend's rule), and a frame for settings that have since changed is
 * dropped. While a render still lacks an asset, `missing` is shown instead.
 */
export function ExactFrame({ request, at, missing, aspect }: { request: RenderRequest; at: number; missing: string | null; aspect: string }) {
  const [state, setState] = useState<FrameState>({ kind: 'none' });
  const latest = useLatest();
  const key = useMemo(() => JSON.stringify(request), [request]);

  useEffect(() => {
    latest.invalidate();
    if (missing) {
      setState({ kind: 'none' });
      return;
    }
    // The last frame stays on screen, dimmed, while the next one is drawn.
    setState((s) => ({ kind: 'loading', url: s.kind === 'ready' ? s.url : s.kind === 'loading' ? s.url : null }));
    const timer = setTimeout(() => {
      const token = latest.next();
      call('TemplateService', 'PreviewFrame', JSON.parse(key) as RenderRequest, at).then(
        (url) => {
          if (latest.isCurrent(token)) setState({ kind: 'ready', url, at });
        },
        (e: unknown) => {
          if (latest.isCurrent(token)) setState({ kind: 'error', message: errorText(e, 'Preview frame failed') });
        },
      );
    }, EXACT_FRAME_DELAY_MS);
    return () => clearTimeout(timer);
  }, [key, at, missing, latest]);

  const shown = state.kind === 'ready' ? state.url : state.kind === 'loading' ? state.url : null;
  return (
    <div className="tpl-exact-frame" style={{ aspectRatio: aspect }} data-state={state.kind} aria-label="Exact frame" role="group">
      {shown && <img className={state.kind === 'loading' ? 'stale' : ''} src={mediaAddress(shown)} alt={state.kind === 'ready' ? `Rendered frame at ${state.at.toFixed(2)} s` : 'Rendered frame, being redrawn'} />}
      {state.kind === 'loading' && (
        <span className="tpl-exact-badge" role="status">
          <span className="spinner" aria-hidden="true" /> Drawing frame…
        </span>
      )}
      {state.kind === 'none' && <span className="tpl-exact-note">{missing ?? 'The exact frame of the render at the playhead.'}</span>}
      {state.kind === 'error' && (
        <p className="tpl-exact-error" role="alert">
          {state.message}
        </p>
      )}
    </div>
  );
}
