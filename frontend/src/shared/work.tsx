// The work on each editing screen, held above the screens: it survives tab
// switches (the store lives here, not in the screen), is saved to the
// backend's project document after every change and restored when the page
// starts. Ctrl+Z / Ctrl+Shift+Z (and Ctrl+Y) undo and redo on the screen
// that is showing.
import { createContext, useCallback, useContext, useEffect, useRef, useSyncExternalStore, type ReactNode } from 'react';
import { call, errorText } from '../bridge/bridge';
import { createUndoStore, type UndoStore } from './undoStore';

export type WorkKey = 'image-to-video' | 'replace-audio' | 'templates';

export interface WorkCodec<T> {
  initial: () => T;
  /** The saved form: only what a later run can use (paths, trims, settings). */
  encode: (s: T) => Record<string, unknown>;
  /** Opens what it can; `problems` name what could not be read ("the crop"). */
  decode: (saved: Record<string, unknown>) => { state: T; problems: string[] };
  /** Fields of the present kept through undo and redo (messages). */
  carry?: (present: T, restored: T) => T;
}

export type SaveState = 'idle' | 'saving' | 'saved' | 'failed';

export interface WorkMeta {
  /** The saved project is still being read. */
  restoring: boolean;
  /** What the restore or the last save has to tell the user; "" when nothing. */
  notice: string;
  save: SaveState;
}

interface Work<T> {
  store: UndoStore<T>;
  meta: () => WorkMeta;
  setMeta: (m: Partial<WorkMeta>) => void;
  subscribeMeta: (l: () => void) => () => void;
}

/** How long after the last change the project is written. */
const SAVE_DELAY_MS = 250;

function problemsNotice(problems: string[]): string {
  if (problems.length === 0) return '';
  return `Some of your saved work could not be restored: ${problems.join(', ')}.`;
}

function createWork<T>(key: WorkKey, codec: WorkCodec<T>): Work<T> {
  const store = createUndoStore(codec.initial(), codec.carry);
  let meta: WorkMeta = { restoring: true, notice: '', save: 'idle' };
  const metaListeners = new Set<() => void>();
  const setMeta = (m: Partial<WorkMeta>) => {
    meta = { ...meta, ...m };
    for (const l of [...metaListeners]) l();
  };

  let timer: ReturnType<typeof setTimeout> | null = null;
  let writing = false;
  let again = false;
  // Untouched new work needs no document.
  let lastSaved = JSON.stringify(codec.encode(store.get()));
  const write = async () => {
    timer = null;
    if (writing) {
      again = true;
      return;
    }
    const text = JSON.stringify(codec.encode(store.get()));
    if (text === lastSaved) {
      if (meta.save === 'saving') setMeta({ save: 'saved' });
      return;
    }
    writing = true;
    setMeta({ save: 'saving' });
    try {
      await call('ProjectService', 'SaveProject', key, JSON.parse(text) as Record<string, unknown>);
      lastSaved = text;
      setMeta({ save: 'saved' });
    } catch (e) {
      console.error('Could not save the project:', e);
      setMeta({ save: 'failed', notice: `Your changes could not be saved: ${errorText(e, 'unknown error')}` });
    } finally {
      writing = false;
      if (again) {
        again = false;
        void write();
      }
    }
  };
  const schedule = () => {
    if (meta.restoring) return;
    // Answers that only fill in what a file is change nothing that is saved.
    if (!timer && !writing && JSON.stringify(codec.encode(store.get())) === lastSaved) return;
    if (timer) clearTimeout(timer);
    if (meta.save !== 'saving') setMeta({ save: 'saving' });
    timer = setTimeout(() => void write(), SAVE_DELAY_MS);
  };
  store.subscribe(schedule);

  call('ProjectService', 'LoadProject', key)
    .then((loaded) => {
      // Work started before the answer came is not replaced by older work.
      if (store.edits() > 0) return setMeta({ restoring: false, notice: loaded.notice });
      let notice = loaded.notice;
      if (loaded.state) {
        const { state, problems } = codec.decode(loaded.state);
        lastSaved = JSON.stringify(codec.encode(state));
        store.reset(state);
        notice = [notice, problemsNotice(problems)].filter(Boolean).join(' ');
      }
      setMeta({ restoring: false, notice, save: loaded.state ? 'saved' : 'idle' });
    })
    .catch((e) => {
      console.error('Could not restore the project:', e);
      setMeta({ restoring: false, notice: `Your saved work could not be restored: ${errorText(e, 'unknown error')}` });
    });

  return {
    store,
    meta: () => meta,
    setMeta,
    subscribeMeta: (l) => {
      metaListeners.add(l);
      return () => metaListeners.delete(l);
    },
  };
}

interface WorkRegistry {
  get<T>(key: WorkKey, codec: WorkCodec<T>): Work<T>;
}

const WorkContext = createContext<WorkRegistry | null>(null);

function isUndoKey(e: KeyboardEvent): 'undo' | 'redo' | null {
  if (!(e.ctrlKey || e.metaKey) || e.altKey) return null;
  const k = e.key.toLowerCase();
  if (k === 'z') return e.shiftKey ? 'redo' : 'undo';
  if (k === 'y' && !e.shiftKey) return 'redo';
  return null;
}

const isTextEntry = (t: EventTarget | null) =>
  t instanceof HTMLTextAreaElement || (t instanceof HTMLInputElement && ['text', 'search', ''].includes(t.type));

/** Holds every screen's work; `active` is the tab showing, which the undo keys act on. */
export function WorkProvider({ active, children }: { active: string; children: ReactNode }) {
  const works = useRef(new Map<WorkKey, Work<unknown>>());
  const activeRef = useRef(active);
  activeRef.current = active;
  const registry = useRef<WorkRegistry>({
    get<T>(key: WorkKey, codec: WorkCodec<T>): Work<T> {
      let w = works.current.get(key);
      if (!w) {
        w = createWork(key, codec) as Work<unknown>;
        works.current.set(key, w);
      }
      return w as Work<T>;
    },
  }).current;

  useEffect(() => {
    const closeAll = () => {
      for (const w of works.current.values()) w.store.closeGroup();
    };
    const onKeyDown = (e: KeyboardEvent) => {
      const which = isUndoKey(e);
      if (!which) return;
      const w = works.current.get(activeRef.current as WorkKey);
      if (!w) return;
      e.preventDefault();
      closeAll();
      if (which === 'undo') w.store.undo();
      else w.store.redo();
    };
    // A drag, a slider move or a run of typing is one step: the step ends
    // when the pointer is let go, the field loses the focus or a key other
    // than typing is used.
    const onKeyUp = (e: KeyboardEvent) => {
      if (!isTextEntry(e.target) || e.key === 'Enter' || e.key === 'Tab') closeAll();
    };
    window.addEventListener('keydown', onKeyDown);
    window.addEventListener('keyup', onKeyUp);
    window.addEventListener('pointerup', closeAll);
    window.addEventListener('focusout', closeAll);
    return () => {
      window.removeEventListener('keydown', onKeyDown);
      window.removeEventListener('keyup', onKeyUp);
      window.removeEventListener('pointerup', closeAll);
      window.removeEventListener('focusout', closeAll);
    };
  }, []);

  return <WorkContext.Provider value={registry}>{children}</WorkContext.Provider>;
}

/**
 * One screen's work: its state (re-rendering on every change), the store to
 * change it, what the restore and the saving say, and undo and redo.
 */
export function useWork<T>(key: WorkKey, codec: WorkCodec<T>) {
  const registry = useContext(WorkContext);
  if (!registry) throw new Error('useWork used outside its provider');
  const work = registry.get(key, codec);
  const state = useSyncExternalStore(work.store.subscribe, work.store.get);
  const meta = useSyncExternalStore(work.subscribeMeta, work.meta);
  const undo = useCallback(() => work.store.undo(), [work]);
  const redo = useCallback(() => work.store.redo(), [work]);
  const dismissNotice = useCallback(() => work.setMeta({ notice: '' }), [work]);
  const addNotice = useCallback((text: string) => work.setMeta({ notice: [work.meta().notice, text].filter(Boolean).join(' ') }), [work]);
  return {
    state,
    store: work.store,
    meta,
    undo,
    redo,
    canUndo: work.store.canUndo(),
    canRedo: work.store.canRedo(),
    dismissNotice,
    addNotice,
  };
}
