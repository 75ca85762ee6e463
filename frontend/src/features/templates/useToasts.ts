import { useCallback, useEffect, useRef, useState } from 'react';
import { TOAST_MS } from './templateMath';

export interface Toast {
  id: number;
  text: string;
}

/** Messages shown for 2.4 s each at the bottom of the preview. */
export function useToasts() {
  const [toasts, setToasts] = useState<Toast[]>([]);
  const next = useRef(0);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  useEffect(() => {
    const t = timers.current;
    return () => {
      for (const timer of t) clearTimeout(timer);
      t.clear();
    };
  }, []);
  const show = useCallback((text: string) => {
    const id = ++next.current;
    setToasts((list) => [...list, { id, text }]);
    const timer = setTimeout(() => {
      timers.current.delete(timer);
      setToasts((list) => list.filter((t) => t.id !== id));
    }, TOAST_MS);
    timers.current.add(timer);
  }, []);
  return { toasts, show };
}
