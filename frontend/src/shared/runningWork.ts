// The one store of the work the front end knows to be running (exports,
// template renders, generations, the batch queue's items), so that an action
// that ends the program — installing an update — can name what it would stop
// and ask first, and any part of the page can show it (`useRunningWork`).
import { useSyncExternalStore } from 'react';

const running = new Map<number, string>();
const listeners = new Set<() => void>();
let next = 0;
let snapshot: string[] = [];

function changed() {
  snapshot = [...new Set(running.values())];
  for (const l of listeners) l();
}

/** Marks `label` as running; the returned function ends it (calling it twice is harmless). */
export function beginWork(label: string): () => void {
  const id = ++next;
  running.set(id, label);
  changed();
  return () => {
    if (running.delete(id)) changed();
  };
}

/** What runs now, each label once, oldest first. */
export function runningWork(): string[] {
  return snapshot;
}

/** The same for a component: it renders again when the work changes. */
export function useRunningWork(): string[] {
  return useSyncExternalStore(
    (listener) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    runningWork,
    runningWork,
  );
}
