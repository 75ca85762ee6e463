import { useId, useRef, useState, type DragEvent } from 'react';
import { call, errorText } from '../../bridge/bridge';
import type { FilesDropped } from '../../bridge/events';
import { useBackendEvent } from '../../bridge/useBackendEvent';
import { fileName } from '../format';
import { AppIcon, type IconName } from '../icons/icons';
import { pickerFilter, type AcceptMap } from './pickerFilter';
import { dragHasFiles, saveWebDrop } from './webDrop';
import './FileDropZone.css';

export interface FileDropZoneProps {
  label: string;
  accept: AcceptMap;
  /** The current file's path and display name; empty when none. */
  path: string;
  name: string;
  /** Loads a file; the zone is busy until it settles. */
  onDrop: (path: string, name: string) => Promise<unknown>;
  /** Several files dropped at once: handed over together (each to the slot that fits it); without it the first is taken. */
  onDropMany?: (files: { path: string; name: string }[]) => Promise<unknown>;
  onClear: () => void;
  icon: IconName;
  compact?: boolean;
  previewURL?: string;
  previewKind?: 'image' | 'video' | 'audio';
  durationText?: string;
}

/** The native drop attribute the shell looks for under the pointer. */
export const NATIVE_DROP_ATTRIBUTE = 'data-native-drop-id';

/** Every file of a "files-dropped" event aimed at `id` (none for another target). */
export function nativeDropsFor(event: FilesDropped | null | undefined, id: string): string[] {
  if (!event || event.files.length === 0) return [];
  if (event.details?.attributes?.[NATIVE_DROP_ATTRIBUTE] !== id) return [];
  return event.files.filter((f) => f !== '');
}

/** The first file of a "files-dropped" event aimed at `id`, or null. */
export function nativeDropFor(event: FilesDropped | null | undefined, id: string): string | null {
  return nativeDropsFor(event, id)[0] ?? null;
}

/**
 * A place to bring in one file: a native drop from the shell, a web drop, or a
 * click that opens the native picker. Empty, drag-over, busy and filled.
 */
export function FileDropZone(props: FileDropZoneProps) {
  const { label, accept, path, name, onDrop, onDropMany, onClear, icon, compact, previewURL, previewKind, durationText } = props;
  const id = `zone-${useId().replace(/[^a-zA-Z0-9-]/g, '')}`;
  const [busyName, setBusyName] = useState<string | null>(null);
  const [dragDepth, setDragDepth] = useState(0);
  const [error, setError] = useState('');
  const busy = useRef(false);

  async function take(p: string, n: string) {
    if (busy.current) return;
    busy.current = true;
    setBusyName(n);
    setError('');
    try {
      await onDrop(p, n);
    } finally {
      busy.current = false;
      setBusyName(null);
    }
  }

  async function takeMany(files: { path: string; name: string }[]) {
    if (busy.current || !onDropMany) return;
    busy.current = true;
    setBusyName(files.map((f) => f.name).join(', '));
    setError('');
    try {
      await onDropMany(files);
    } finally {
      busy.current = false;
      setBusyName(null);
    }
  }

  useBackendEvent('files-dropped', (event) => {
    // In the window the shell takes the drop itself, so the page sees the drag
    // come in but never its drop: the highlight ends with any native drop.
    setDragDepth(0);
    const paths = nativeDropsFor(event, id);
    if (paths.length > 1 && onDropMany) void takeMany(paths.map((p) => ({ path: p, name: fileName(p) })));
    else if (paths.length > 0) void take(paths[0], fileName(paths[0]));
  });

  async function onWebDrop(e: DragEvent) {
    if (!dragHasFiles(e)) return;
    e.preventDefault();
    e.stopPropagation();
    setDragDepth(0);
    const files = Array.from(e.dataTransfer.files);
    if (files.length === 0 || busy.current) return;
    const many = files.length > 1 && !!onDropMany;
    const taken = many ? files : files.slice(0, 1);
    busy.current = true;
    setBusyName(taken.map((f) => f.name).join(', '));
    setError('');
    const saved: { path: string; name: string }[] = [];
    try {
      for (const file of taken) saved.push({ path: await saveWebDrop(file), name: file.name });
    } catch (err) {
      console.error('Failed to save dropped file:', err);
      setError(errorText(err, 'Failed to save dropped file'));
    } finally {
      busy.current = false;
      setBusyName(null);
    }
    if (saved.length !== taken.length) return;
    if (many) await takeMany(saved);
    else await take(saved[0].path, saved[0].name);
  }

  async function pick() {
    if (path || busy.current) return;
    try {
      const chosen = await call('VideoService', 'PickFile', `Select ${label}`, pickerFilter(label, accept));
      if (chosen) await take(chosen, fileName(chosen));
    } catch {
      // The picker's own failures (no dialog in headless mode) are not the user's concern.
    }
  }

  const dragOver = dragDepth > 0;
  const dragHandlers = {
    onDragEnter: (e: DragEvent) => {
      if (!dragHasFiles(e)) return;
      e.preventDefault();
      e.stopPropagation();
      setDragDepth((d) => d + 1);
    },
    onDragOver: (e: DragEvent) => {
      if (!dragHasFiles(e)) return;
      e.preventDefault();
      e.stopPropagation();
    },
    onDragLeave: (e: DragEvent) => {
      if (!dragHasFiles(e)) return;
      e.stopPropagation();
      setDragDepth((d) => Math.max(0, d - 1));
    },
    onDrop: (e: DragEvent) => void onWebDrop(e),
  };
  const classes = ['drop-zone', compact ? 'compact' : '', dragOver ? 'drag-over' : '', busyName !== null ? 'busy' : '', path ? 'filled' : 'empty']
    .filter(Boolean)
    .join(' ');
  const common = { [NATIVE_DROP_ATTRIBUTE]: id, 'data-drop-target': 'true', className: classes, ...dragHandlers };

  let body;
  if (busyName !== null) {
    body = (
      <div className="drop-zone-busy" aria-busy="true" role="status">
        <span className="spinner" aria-hidden="true" />
        <span>{busyName ? `Loading ${busyName}` : 'Loading...'}</span>
      </div>
    );
  } else if (!path) {
    body = (
      <button type="button" className="drop-zone-pick" aria-label={`Select ${label}`} onClick={() => void pick()}>
        <AppIcon name={icon} size={compact ? 20 : 32} />
        <span className="drop-zone-label">{label}</span>
        <span className="drop-zone-hint">{dragOver ? 'Drop here' : 'Drop file or click to browse'}</span>
      </button>
    );
  } else {
    body = (
      <div className="drop-zone-filled">
        {!compact && previewKind === 'image' && previewURL && <img className="drop-zone-preview" src={previewURL} alt="" />}
        {!compact && previewKind === 'video' && (
          <div className="drop-zone-preview video">
            {previewURL ? <img src={previewURL} alt="" /> : <AppIcon name="video" size={40} />}
            <span className="drop-zone-badge">Video</span>
          </div>
        )}
        {!compact && previewKind === 'audio' && (
          <div className="drop-zone-preview audio">
            <AppIcon name="music" size={40} />
            {durationText && <span className="drop-zone-duration">{durationText}</span>}
          </div>
        )}
        <div className="drop-zone-row">
          <AppIcon name={icon} size={16} />
          <span className="drop-zone-name" title={name}>
            {name}
          </span>
          {compact && durationText && <span className="drop-zone-duration">{durationText}</span>}
          <button type="button" className="drop-zone-remove" title="Remove file" aria-label={`Remove ${name || label}`} onClick={onClear}>
            <AppIcon name="close" size={14} />
          </button>
        </div>
      </div>
    );
  }

  return (
    <div {...common} role="group" aria-label={label}>
      {body}
      {error && (
        <p className="drop-zone-error" role="alert">
          {error}
        </p>
      )}
    </div>
  );
}
