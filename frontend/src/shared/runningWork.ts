// The one store of the work the front end knows to be running (exports,
// template renders, generations, transcriptions, the batch queue's items):
// - an action that ends the program (installing an update) names what it
//   would stop and asks first (`runningWork`, `useRunningWork`);
// - the frame keeps a screen with running work mounted while it is hidden
//   (`screenBusy`; a component's screen comes from `WorkScreen`);
// - work that must run alone (one generation per provider service, whose
//   single cancel handle every screen shares) is refused while it runs
//   (`beginOnly`).
import { createContext, useContext, useSyncExternalStore } from 'react';

interface Entry {
  /** How the update prompt names it; null: it keeps its screen but is not named. */
  label: string | null;
  screen: string | null;
  /** Work of this key runs one at a time. */
  key: string | null;
}

const running = new Map<number, Entry>();
const listeners = new Set<() => void>();
let next = 0;
let snapshot: string[] = [];

function changed() {
  snapshot = [...new Set([...running.values()].flatMap((e) => (e.label === null ? [] : [e.label])))];
  for (const l of listeners) l();
}

function add(entry: Entry): () => void {
  const id = ++next;
  running.set(id, entry);
  changed();
  return () => {
    if (running.delete(id)) changed();
  };
}

/**
 * Marks work as running, named `label` (null: not named, it only keeps its
 * screen), on `screen` when it belongs to one; the returned function ends it
 * (calling it twice is harmless).
 */
export function beginWork(label: string | null, screen: string | null = null): () => void {
  return add({ label, screen, key: null });
}

/** The same for work that runs alone under `key`: null (and nothing begun) while such work runs. */
export function beginOnly(key: string, label: string, screen: string | null = null): (() => void) | null {
  for (const e of running.values()) if (e.key === key) return null;
  return add({ label, screen, key });
}

/** What runs now, each label once, oldest first. */
export function runningWork(): string[] {
  return snapshot;
}

/** Whether any work of `screen` runs. */
export function screenBusy(screen: string): boolean {
  for (const e of running.values()) if (e.screen === screen) return true;
  return false;
}

/** Calls `listener` after every change; returns the function that stops it. */
export function watchWork(listener: () => void): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

/** The same for a component: it renders again when the work changes. */
export function useRunningWork(): string[] {
  return useSyncExternalStore(watchWork, runningWork, runningWork);
}

/** The screen a component is on (the frame sets it around each screen); null outside one. */
export const WorkScreen = createContext<string | null>(null);

export function useWorkScreen(): string | null {
  return useContext(WorkScreen);
}
