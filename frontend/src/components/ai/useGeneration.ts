import { useCallback, useEffect, useRef, useState } from 'react';
import { call, errorText } from '../../bridge/bridge';
import type { ProgressEvent } from '../../bridge/events';
import { useBackendEvent } from '../../bridge/useBackendEvent';
import { beginOnly, useWorkScreen } from '../../shared/runningWork';

export type GenerationService = 'GenAIService' | 'RunwayService';

const GENERATION_RUNNING_TEXT = 'Another generation is running — wait for it to finish or cancel it.';

export interface Generation {
  busy: boolean;
  /** Cancel was pressed and the running call has not settled yet. */
  cancelling: boolean;
  /** The service of the running generation. */
  service: GenerationService | null;
  status: string;
  error: string;
  setError: (text: string) => void;
  /**
   * Runs one generation: clears the error, takes the service, and hands the
   * answer to `onResult` only while this attempt is still the current one.
   * A failure shows its text, or `fallback`.
   */
  run: <T>(service: GenerationService, task: () => Promise<T>, onResult: (value: T) => void, fallback: string) => Promise<void>;
  cancel: () => void;
}

/** Which progress events belong to which service, and how their text is read. */
const PROGRESS: { event: 'genai:progress' | 'omni:progress' | 'runway:progress'; service: GenerationService; omni: boolean }[] = [
  { event: 'genai:progress', service: 'GenAIService', omni: false },
  { event: 'omni:progress', service: 'GenAIService', omni: true },
  { event: 'runway:progress', service: 'RunwayService', omni: false },
];

/** The status line of a progress event: Omni's `message` first, else `status`. */
export function progressText(data: ProgressEvent, omni: boolean): string | null {
  if (omni && 'message' in data && data.message) return data.message;
  return 'status' in data && data.status !== undefined ? data.status : null;
}

/**
 * The state of one screen's generations: busy, Cancel ("Cancelling…" until the
 * call settles), the status line from the running service's progress events
 * and the error line (provider error events may arrive before the call's own
 * error). Events and answers of an earlier attempt are ignored: each attempt
 * has an id, and nothing lands once it is not the current one.
 *
 * One generation at a time per provider service across every screen: the AI
 * screen and the editors' AI Refine panels share the backend's single cancel
 * handle of each service, so a second generation must not start over a
 * running one (its Cancel would end the wrong job). A running generation is
 * work of the component's screen in the store of running work.
 */
export function useGeneration(): Generation {
  const screen = useWorkScreen();
  const [service, setService] = useState<GenerationService | null>(null);
  const [cancelling, setCancelling] = useState(false);
  const [status, setStatus] = useState('');
  const [error, setError] = useState('');
  const attempt = useRef(0);
  const running = useRef<{ id: number; service: GenerationService; release: () => void } | null>(null);

  useEffect(() => {
    return () => {
      attempt.current++;
      running.current?.release();
      running.current = null;
    };
  }, []);

  const onProgress = (svc: GenerationService, omni: boolean) => (data: ProgressEvent) => {
    if (running.current?.service !== svc) return;
    const text = progressText(data, omni);
    if (text !== null) setStatus(text);
  };
  useBackendEvent(PROGRESS[0].event, onProgress(PROGRESS[0].service, PROGRESS[0].omni));
  useBackendEvent(PROGRESS[1].event, onProgress(PROGRESS[1].service, PROGRESS[1].omni));
  useBackendEvent(PROGRESS[2].event, onProgress(PROGRESS[2].service, PROGRESS[2].omni));
  const onErrorEvent = (data: { message?: string }) => {
    if (running.current?.service !== 'GenAIService') return;
    if (data.message) setError(data.message);
  };
  useBackendEvent('genai:error', onErrorEvent);
  useBackendEvent('omni:error', onErrorEvent);

  const run = useCallback(
    async <T,>(svc: GenerationService, task: () => Promise<T>, onResult: (value: T) => void, fallback: string) => {
      if (running.current) return;
      const release = beginOnly(svc, 'the AI generation', screen);
      if (!release) {
        setError(GENERATION_RUNNING_TEXT);
        return;
      }
      const id = ++attempt.current;
      running.current = { id, service: svc, release };
      setService(svc);
      setCancelling(false);
      setStatus('');
      setError('');
      try {
        const value = await task();
        if (attempt.current === id) onResult(value);
      } catch (e) {
        if (attempt.current === id) setError(errorText(e, fallback) || fallback);
      } finally {
        release();
        if (attempt.current === id) {
          running.current = null;
          setService(null);
          setCancelling(false);
          setStatus('');
        }
      }
    },
    [screen],
  );

  const cancel = useCallback(() => {
    const r = running.current;
    if (!r) return;
    setCancelling(true);
    call(r.service, 'CancelGeneration').catch((e) => {
      if (attempt.current === r.id) setError(errorText(e, 'Could not cancel the generation'));
    });
  }, []);

  return { busy: service !== null, cancelling, service, status, error, setError, run, cancel };
}
