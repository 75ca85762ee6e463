// The render dialog's states and how backend events move between them. Pure.

/** What the render view reads of "template:progress", "template:done" and "template:error". */
export interface TemplateEvent {
  stage?: string;
  message?: string;
  progress?: number;
  rendered?: number;
  total?: number;
  outputPath?: string;
  output?: string;
}

export type RenderView =
  | { kind: 'idle' }
  | { kind: 'rendering'; stage: string; progress: number; rendered: number | null; total: number | null }
  | { kind: 'done'; path: string; others?: string[]; warnings?: string[] }
  | { kind: 'error'; message: string }
  | { kind: 'cancelled' };

export const PREPARING: RenderView = { kind: 'rendering', stage: 'Preparing render', progress: 0, rendered: null, total: null };

const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const text = (v: unknown) => (typeof v === 'string' && v ? v : '');

/** The view after a "template:progress" event; a result, an error or a cancel stays. */
export function onProgress(view: RenderView, e: TemplateEvent | null | undefined): RenderView {
  if (view.kind === 'done' || view.kind === 'error' || view.kind === 'cancelled') return view;
  const data = e ?? {};
  return {
    kind: 'rendering',
    stage: text(data.stage) || text(data.message) || 'Rendering',
    progress: finite(data.progress) ? Math.min(1, Math.max(0, data.progress)) : 0,
    rendered: finite(data.rendered) ? data.rendered : null,
    total: finite(data.total) ? data.total : null,
  };
}

/** The view after "template:done": the done view when it names the output. */
export function onDone(view: RenderView, e: TemplateEvent | null | undefined): RenderView {
  const path = text(e?.outputPath) || text(e?.output);
  return path ? { kind: 'done', path } : view;
}

export function onError(e: TemplateEvent | null | undefined): RenderView {
  return failedView(text(e?.message) || 'Render failed');
}

/** A failed render's view; a cancel is not a failure and reads as one neutral line. */
export function failedView(message: string): RenderView {
  return message === 'render cancelled' ? { kind: 'cancelled' } : { kind: 'error', message };
}

/** "Rendering" as a stage name reads better capitalised ("rendering" is what the backend sends). */
export function stageLabel(stage: string): string {
  return stage.charAt(0).toUpperCase() + stage.slice(1);
}
