import { useEffect, useRef } from 'react';
import { onBackendEvent } from './bridge';

/**
 * Listens to a backend event while the component is shown. The subscription
 * is made once per name and always forwards to the latest handler, so the
 * handler sees the component's current state.
 */
export function useBackendEvent<T = unknown>(name: string, handler: (data: T) => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => onBackendEvent(name, (data) => latest.current(data as T)), [name]);
}
