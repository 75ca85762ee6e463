// A piece of screen state with undo and redo, kept outside React so that it
// outlives the screen that shows it. Pure: no timers, no backend.
//
// `edit` records a step; edits with the same group merge into one step while
// the group is open (a drag, a slider, typing in one field), and the group
// closes with `closeGroup()` or any edit of another group. `patch` changes the
// state without a step (answers that arrive for a loaded file, derived
// values). `carry` keeps fields of the present through an undo or a redo
// (messages, not edits).

export interface UndoStore<T> {
  get(): T;
  subscribe(listener: () => void): () => void;
  edit(change: (s: T) => T, group?: string): void;
  patch(change: (s: T) => T): void;
  undo(): boolean;
  redo(): boolean;
  canUndo(): boolean;
  canRedo(): boolean;
  closeGroup(): void;
  /** Replaces the state and forgets the history (a restored or a new project). */
  reset(state: T): void;
  /** How many recorded edits, undos and redos there have been since the last reset. */
  edits(): number;
}

export const HISTORY_LIMIT = 100;

export function createUndoStore<T>(initial: T, carry: (present: T, restored: T) => T = (_p, r) => r): UndoStore<T> {
  let present = initial;
  let past: T[] = [];
  let future: T[] = [];
  let openGroup: string | null = null;
  let edits = 0;
  const listeners = new Set<() => void>();
  const notify = () => {
    for (const l of [...listeners]) l();
  };

  return {
    get: () => present,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    edit(change, group) {
      const next = change(present);
      if (Object.is(next, present)) return;
      const merge = group !== undefined && group === openGroup && past.length > 0;
      if (!merge) {
        past = [...past, present].slice(-HISTORY_LIMIT);
      }
      openGroup = group ?? null;
      future = [];
      present = next;
      edits++;
      notify();
    },
    patch(change) {
      const next = change(present);
      if (Object.is(next, present)) return;
      present = next;
      notify();
    },
    undo() {
      const previous = past[past.length - 1];
      if (previous === undefined) return false;
      past = past.slice(0, -1);
      future = [present, ...future];
      present = carry(present, previous);
      openGroup = null;
      edits++;
      notify();
      return true;
    },
    redo() {
      const next = future[0];
      if (next === undefined) return false;
      future = future.slice(1);
      past = [...past, present];
      present = carry(present, next);
      openGroup = null;
      edits++;
      notify();
      return true;
    },
    canUndo: () => past.length > 0,
    canRedo: () => future.length > 0,
    closeGroup() {
      openGroup = null;
    },
    reset(state) {
      present = state;
      past = [];
      future = [];
      openGroup = null;
      edits = 0;
      notify();
    },
    edits: () => edits,
  };
}
