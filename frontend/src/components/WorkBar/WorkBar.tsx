// The bar above a screen's work: undo and redo, "New", the recent files that
// fit the screen, and what the saving and the restore have to say.
import { useEffect, useRef, useState } from 'react';
import { call } from '../../bridge/bridge';
import type { SaveState, useWork } from '../../shared/work';
import { extensionOf, fileName } from '../format';
import { AppIcon, type IconName } from '../icons/icons';
import { recentFor } from './recent';
import './WorkBar.css';
import { mediaURL } from '../../bridge/media';

export interface RecentKind {
  icon: IconName;
  extensions: readonly string[];
  /** How to draw the thumbnail: the file itself, a frame of it, or the icon alone. */
  preview: 'image' | 'video' | 'none';
}

interface Props {
  canUndo: boolean;
  canRedo: boolean;
  onUndo: () => void;
  onRedo: () => void;
  /** Clears the screen; asked first when `hasWork`. */
  onNew: () => void;
  hasWork: boolean;
  save: SaveState;
  notice: string;
  onDismissNotice: () => void;
  recentKinds: readonly RecentKind[];
  onOpenRecent: (path: string) => void;
}

interface RecentEntry {
  path: string;
  kind: RecentKind;
  thumbnail: string;
  missing: boolean;
}

const SAVE_TEXT: Record<SaveState, string> = { idle: '', saving: 'Saving…', saved: 'All changes saved', failed: 'Not saved' };

async function describe(path: string, kind: RecentKind): Promise<RecentEntry> {
  try {
    // Asking for the address also tells whether the file is still there.
    const url = await mediaURL(path);
    let thumbnail = kind.preview === 'image' ? url : '';
    if (kind.preview === 'video') {
      try {
        thumbnail = await mediaURL(await call('VideoService', 'GetVideoThumbnail', path, 0));
      } catch {
        thumbnail = '';
      }
    }
    return { path, kind, thumbnail, missing: false };
  } catch {
    return { path, kind, thumbnail: '', missing: true };
  }
}

function RecentList({ kinds, onOpen, onClose }: { kinds: readonly RecentKind[]; onOpen: (path: string) => void; onClose: () => void }) {
  const [entries, setEntries] = useState<RecentEntry[] | null>(null);
  const list = useRef<HTMLDivElement>(null);

  useEffect(() => {
    let live = true;
    call('PreferencesService', 'GetPreferences')
      .then((prefs) => {
        const all = kinds.flatMap((k) => k.extensions);
        const paths = recentFor(prefs.recentFiles, all);
        const kindOf = (p: string) => kinds.find((k) => k.extensions.includes(extensionOf(p))) ?? kinds[0];
        return Promise.all(paths.map((p) => describe(p, kindOf(p))));
      })
      .then((e) => live && setEntries(e))
      .catch((e) => {
        console.error('Could not read the recent files:', e);
        if (live) setEntries([]);
      });
    return () => {
      live = false;
    };
  }, [kinds]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && onClose();
    const onDown = (e: PointerEvent) => {
      if (list.current && !list.current.parentElement?.contains(e.target as Node)) onClose();
    };
    window.addEventListener('keydown', onKey);
    window.addEventListener('pointerdown', onDown);
    return () => {
      window.removeEventListener('keydown', onKey);
      window.removeEventListener('pointerdown', onDown);
    };
  }, [onClose]);

  return (
    <div className="workbar-recent" ref={list} role="dialog" aria-label="Recent files">
      {entries === null && <p className="workbar-recent-empty">Loading…</p>}
      {entries?.length === 0 && <p className="workbar-recent-empty">No recent files yet.</p>}
      {entries && entries.length > 0 && (
        <ul>
          {entries.map((e) => (
            <li key={e.path}>
              <button
                type="button"
                disabled={e.missing}
                title={e.missing ? `${e.path} (missing)` : e.path}
                onClick={() => {
                  onOpen(e.path);
                  onClose();
                }}
              >
                <span className="workbar-thumb">{e.thumbnail ? <img src={e.thumbnail} alt="" /> : <AppIcon name={e.kind.icon} size={18} />}</span>
                <span className="workbar-recent-name">{fileName(e.path)}</span>
                {e.missing && <span className="workbar-missing">Missing</span>}
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

/** The props a screen's kept work gives the bar. */
export function workBarProps(work: ReturnType<typeof useWork<unknown>>) {
  return {
    canUndo: work.canUndo,
    canRedo: work.canRedo,
    onUndo: work.undo,
    onRedo: work.redo,
    save: work.meta.save,
    notice: work.meta.notice,
    onDismissNotice: work.dismissNotice,
  };
}

export function WorkBar(p: Props) {
  const [confirming, setConfirming] = useState(false);
  const [recentOpen, setRecentOpen] = useState(false);
  return (
    <div className="workbar">
      <div className="workbar-row">
        <button type="button" className="btn-secondary workbar-icon" onClick={p.onUndo} disabled={!p.canUndo} aria-label="Undo" title="Undo (Ctrl+Z)">
          <AppIcon name="undo" size={15} />
        </button>
        <button type="button" className="btn-secondary workbar-icon" onClick={p.onRedo} disabled={!p.canRedo} aria-label="Redo" title="Redo (Ctrl+Shift+Z)">
          <AppIcon name="redo" size={15} />
        </button>
        <button type="button" className="btn-secondary" onClick={() => (p.hasWork ? setConfirming(true) : p.onNew())}>
          <AppIcon name="new" size={14} /> New
        </button>
        <span className="workbar-recent-anchor">
          <button type="button" className="btn-secondary" aria-expanded={recentOpen} onClick={() => setRecentOpen((o) => !o)}>
            <AppIcon name="clock" size={14} /> Recent
          </button>
          {recentOpen && <RecentList kinds={p.recentKinds} onOpen={p.onOpenRecent} onClose={() => setRecentOpen(false)} />}
        </span>
        <span className={`workbar-save workbar-save-${p.save}`} role="status">
          {SAVE_TEXT[p.save]}
        </span>
      </div>
      {confirming && (
        <div className="workbar-confirm" role="alertdialog" aria-label="Start new work">
          <span>Clear this screen and start new work? Undo brings it back.</span>
          <button
            type="button"
            className="btn-secondary"
            onClick={() => {
              setConfirming(false);
              p.onNew();
            }}
          >
            Clear
          </button>
          <button type="button" className="btn-secondary" onClick={() => setConfirming(false)}>
            Keep working
          </button>
        </div>
      )}
      {p.notice && (
        <div className="workbar-notice" role="alert">
          <AppIcon name="warning" size={15} />
          <span>{p.notice}</span>
          <button type="button" className="workbar-icon-plain" onClick={p.onDismissNotice} aria-label="Dismiss">
            <AppIcon name="close" size={14} />
          </button>
        </div>
      )}
    </div>
  );
}
