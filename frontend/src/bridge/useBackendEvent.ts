import { useEffect, useRef } from 'react';
import { onBackendEvent } from './bridge';
import type { EventName, EventOf } from './events';

/**
 * Listens to a backend event while the component is shown; the handler gets
 * the payload as `events.ts` reads it. The subscription is made once per name
 * and always forwards to the latest handler, so the handler sees the
 * component's current state.
 */
export function useBackendEvent<N extends EventName>(name: N, handler: (data: EventOf<N>) => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => onBackendEvent(name, (data) => latest.current(data)), [name]);
}
