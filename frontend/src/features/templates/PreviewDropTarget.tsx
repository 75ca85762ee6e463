import { useId, useState, type DragEvent, type ReactNode } from 'react';
import { useBackendEvent } from '../../bridge/useBackendEvent';
import { NATIVE_DROP_ATTRIBUTE } from '../../components/FileDropZone/FileDropZone';
import { dragHasFiles, saveWebDrop } from '../../components/FileDropZone/webDrop';
import { fileName } from '../../components/format';
import { AppIcon } from '../../components/icons/icons';
import type { MediaKind, TemplateDef } from './definitions';
import { dropOverlayText, mediaKindOf, slotKinds } from './templateMath';
import type { Toast } from './useToasts';

const KIND_ICON = { image: 'image', video: 'video', audio: 'music' } as const;

interface Props {
  def: TemplateDef;
  /** Takes one file (saved path, name, media type); resolves when it is assigned. */
  onFile: (path: string, name: string, type: string) => void;
  toast: (text: string) => void;
  toasts: Toast[];
  children: ReactNode;
}

/** The first dragged item's kind, from its media type (names are not known while dragging). */
function draggedKind(e: DragEvent): MediaKind | null {
  const item = e.dataTransfer?.items?.[0];
  if (!item || item.kind !== 'file' || !item.type) return null;
  return mediaKindOf('', item.type);
}

/** The preview as a drop target: overlay while dragging, "Loading…" while saving, toasts after. */
export function PreviewDropTarget({ def, onFile, toast, toasts, children }: Props) {
  const id = `preview-${useId().replace(/[^a-zA-Z0-9-]/g, '')}`;
  const [depth, setDepth] = useState(0);
  const [kind, setKind] = useState<MediaKind | null>(null);
  const [loading, setLoading] = useState(false);

  useBackendEvent('files-dropped', (event) => {
    setDepth(0);
    if (event.details?.attributes?.[NATIVE_DROP_ATTRIBUTE] !== id) return;
    for (const p of event.files) if (p) onFile(p, fileName(p), '');
  });

  async function onDrop(e: DragEvent) {
    if (!dragHasFiles(e)) return;
    e.preventDefault();
    e.stopPropagation();
    setDepth(0);
    const files = Array.from(e.dataTransfer.files);
    setLoading(true);
    try {
      for (const file of files) {
        try {
          const path = await saveWebDrop(file);
          onFile(path, file.name, file.type);
        } catch (err) {
          console.error('canvas drop failed', err);
          toast(`Failed to load ${file.name}`);
        }
      }
    } finally {
      setLoading(false);
    }
  }

  const overlay = depth > 0 ? dropOverlayText(def, kind) : null;
  return (
    <div
      className="tpl-drop-target"
      data-drop-target="true"
      {...{ [NATIVE_DROP_ATTRIBUTE]: id }}
      onDragEnter={(e) => {
        if (!dragHasFiles(e)) return;
        e.preventDefault();
        setKind(draggedKind(e));
        setDepth((d) => d + 1);
      }}
      onDragOver={(e) => {
        if (dragHasFiles(e)) e.preventDefault();
      }}
      onDragLeave={(e) => {
        if (dragHasFiles(e)) setDepth((d) => Math.max(0, d - 1));
      }}
      onDrop={(e) => void onDrop(e)}
    >
      {children}
      {overlay && (
        <div className={overlay.supported ? 'tpl-drop-overlay' : 'tpl-drop-overlay unsupported'} role="status">
          <div className="tpl-drop-icons">
            {slotKinds(def).map((k) => (
              <AppIcon key={k} name={KIND_ICON[k]} size={28} />
            ))}
          </div>
          <strong>{overlay.title}</strong>
          <span>{overlay.hint}</span>
        </div>
      )}
      {loading && (
        <div className="tpl-drop-overlay" role="status" aria-busy="true">
          <span className="spinner" aria-hidden="true" />
          <strong>Loading…</strong>
        </div>
      )}
      <div className="tpl-toasts" aria-live="polite">
        {toasts.map((t) => (
          <div key={t.id} className="tpl-toast">
            {t.text}
          </div>
        ))}
      </div>
    </div>
  );
}
