// One generation at a time per provider service across every screen: the AI
// screen and the editors' AI Refine panels share the backend's single cancel
// handle of each service, so a second generation must not start over a running
// one (its Cancel would end the wrong job).

import { beginWork } from '../../shared/runningWork';

export type GenerationService = 'GenAIService' | 'RunwayService';

const running = new Map<GenerationService, () => void>();

/** Takes the service; false when a generation already runs on it. */
export function acquireGeneration(service: GenerationService): boolean {
  if (running.has(service)) return false;
  running.set(service, beginWork('the AI generation'));
  return true;
}

export function releaseGeneration(service: GenerationService): void {
  running.get(service)?.();
  running.delete(service);
}

export const GENERATION_RUNNING_TEXT = 'Another generation is running — wait for it to finish or cancel it.';
