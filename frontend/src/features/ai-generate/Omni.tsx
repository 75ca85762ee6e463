import { useEffect, useId, useState, type DragEvent } from 'react';
import { call, errorText } from '../../bridge/bridge';
import type { OmniConversation, OmniReference } from '../../bridge/records';
import { useBackendEvent } from '../../bridge/useBackendEvent';
import { FileDropZone, NATIVE_DROP_ATTRIBUTE, type FileDropZoneProps } from '../../components/FileDropZone/FileDropZone';
import { dragHasFiles, saveWebDrop } from '../../components/FileDropZone/webDrop';
import { fileName } from '../../components/format';
import { isReferenceImage, turnsText } from './videoRules';
import { mediaURL } from '../../bridge/media';

export const MAX_IMAGE_REFERENCES = 5;

export interface ReferenceEntry {
  kind: 'image' | 'video' | 'audio';
  path: string;
  name: string;
}

/** The references as the backend takes them. */
export function toOmniReferences(list: readonly ReferenceEntry[]): OmniReference[] {
  return list.map((r) => ({ kind: r.kind, filePath: r.path, text: '' }));
}

/** What an entry of the list shows: its prompt, else its last turn's prompt, else its id. */
export function conversationTitle(c: OmniConversation): string {
  return c.prompt || c.turns[c.turns.length - 1]?.prompt || c.id;
}

/** What deleting a conversation removes, asked before it happens. */
export function deleteQuestion(c: OmniConversation): string {
  const videos = c.turns.filter((t) => t.resultPath).length;
  const what = videos === 0 ? 'It has no videos.' : videos === 1 ? 'Its video is removed too.' : `Its ${videos} videos are removed too.`;
  return `Delete “${conversationTitle(c)}”? ${what}`;
}

export function ConversationPanel({
  active,
  refresh,
  onSelect,
  onNew,
  onDeletedActive,
  disabled,
}: {
  active: string;
  refresh: number;
  onSelect: (c: OmniConversation) => void;
  onNew: () => void;
  onDeletedActive: () => void;
  disabled: boolean;
}) {
  const [list, setList] = useState<OmniConversation[] | null>(null);
  const [failed, setFailed] = useState('');
  const [reload, setReload] = useState(0);
  const [confirming, setConfirming] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    setFailed('');
    call('GenAIService', 'ListOmniConversations')
      .then((l) => live && setList(l))
      .catch((e) => {
        console.error('[AIGenerate] Could not load conversations:', e);
        if (live) setFailed('Could not load conversations.');
      });
    return () => {
      live = false;
    };
  }, [refresh, reload]);

  async function remove(id: string) {
    setConfirming(null);
    try {
      await call('GenAIService', 'DeleteOmniConversation', id);
      if (id === active) onDeletedActive();
      setReload((n) => n + 1);
    } catch (e) {
      console.error('Could not delete conversation:', e);
      setFailed('Could not delete conversation.');
    }
  }

  return (
    <section className="ai-conversations" aria-label="Conversations">
      <div className="ai-conversations-head">
        <h3>Conversations</h3>
        <button type="button" className="btn-secondary" title="Start a new conversation" disabled={disabled} onClick={onNew}>
          New
        </button>
      </div>
      {failed && <p className="ai-note">{failed}</p>}
      {!failed && list === null && <p className="ai-note">Loading...</p>}
      {list !== null && list.length === 0 && !failed && <p className="ai-note">No conversations yet. Generate a video to start one.</p>}
      {list !== null && list.length > 0 && (
        <ul className="ai-conversation-list">
          {list.map((c) => (
            <li key={c.id} data-conversation-id={c.id}>
              <button type="button" className="ai-choice ai-conversation" aria-pressed={c.id === active} disabled={disabled} onClick={() => onSelect(c)}>
                <span className="ai-conversation-title">{conversationTitle(c)}</span>
                <span className="ai-note">{turnsText(c.turns.length)}</span>
              </button>
              <button type="button" className="btn-icon" title="Delete conversation" aria-label="Delete conversation" disabled={disabled} onClick={() => setConfirming(c.id)}>
                ×
              </button>
              {confirming === c.id && (
                <div className="ai-confirm" role="alertdialog" aria-label="Delete conversation">
                  <span>{deleteQuestion(c)}</span>
                  <button type="button" className="btn-secondary" onClick={() => void remove(c.id)}>
                    Delete
                  </button>
                  <button type="button" className="btn-secondary" onClick={() => setConfirming(null)}>
                    Keep
                  </button>
                </div>
              )}
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

function Thumb({ path }: { path: string }) {
  const [src, setSrc] = useState('');
  useEffect(() => {
    let live = true;
    mediaURL(path)
      .then((u) => live && setSrc(u))
      .catch((e) => console.error('Failed to load reference preview:', e));
    return () => {
      live = false;
    };
  }, [path]);
  return src ? <img src={src} alt="" /> : <div className="ai-result-placeholder" />;
}

const VIDEO_ACCEPT = { 'video/*': ['.mp4', '.mov', '.webm'] };
const VOICE_ACCEPT = { 'audio/*': ['.mp3', '.wav', '.m4a', '.aac', '.ogg'] };

/** Image references (up to five), one video and one voice reference. */
export function ReferencesEditor({ refs, onChange, disabled }: { refs: ReferenceEntry[]; onChange: (next: ReferenceEntry[]) => void; disabled: boolean }) {
  const images = refs.filter((r) => r.kind === 'image');
  const free = MAX_IMAGE_REFERENCES - images.length;
  const dropId = `omni-refs-${useId().replace(/[^a-zA-Z0-9-]/g, '')}`;
  const [error, setError] = useState('');

  const addImages = (paths: string[]) => {
    const room = MAX_IMAGE_REFERENCES - refs.filter((r) => r.kind === 'image').length;
    const add = paths.slice(0, Math.max(0, room)).map((p) => ({ kind: 'image' as const, path: p, name: fileName(p) }));
    if (add.length) onChange([...refs, ...add]);
  };
  const single = (kind: 'video' | 'audio'): Pick<FileDropZoneProps, 'path' | 'name' | 'onDrop' | 'onClear'> => {
    const cur = refs.find((r) => r.kind === kind);
    return {
      path: cur?.path ?? '',
      name: cur?.name ?? '',
      onDrop: async (path, name) => onChange([...refs.filter((r) => r.kind !== kind), { kind, path, name }]),
      onClear: () => onChange(refs.filter((r) => r.kind !== kind)),
    };
  };

  useBackendEvent('files-dropped', (event) => {
    if (event.details?.attributes?.[NATIVE_DROP_ATTRIBUTE] !== dropId) return;
    addImages(event.files.filter(isReferenceImage));
  });

  async function onWebDrop(e: DragEvent) {
    if (!dragHasFiles(e)) return;
    e.preventDefault();
    setError('');
    const files = Array.from(e.dataTransfer.files).filter((f) => f.type.startsWith('image/') || isReferenceImage(f.name)).slice(0, Math.max(0, free));
    const saved: string[] = [];
    for (const f of files) {
      try {
        saved.push(await saveWebDrop(f));
      } catch (err) {
        setError(errorText(err, 'Failed to save dropped file'));
      }
    }
    addImages(saved);
  }

  async function pick() {
    try {
      const p = await call('VideoService', 'PickFile', 'Select Image', 'Images (*.png;*.jpg;*.jpeg;*.webp)');
      if (p) addImages([p]);
    } catch {
      // A cancelled or unavailable dialog is silent.
    }
  }

  return (
    <section className="ai-references" aria-label="References">
      <div
        className="ai-field"
        {...{ [NATIVE_DROP_ATTRIBUTE]: dropId }}
        onDragOver={(e) => dragHasFiles(e) && e.preventDefault()}
        onDrop={(e) => void onWebDrop(e)}
        data-references="image"
      >
        <span className="ai-label-text">{`Image references (${images.length}/${MAX_IMAGE_REFERENCES})`}</span>
        <div className="ai-ref-tiles">
          {images.map((r) => (
            <figure key={r.path} className="ai-ref-tile">
              <Thumb path={r.path} />
              <button type="button" className="btn-icon" title="Remove" aria-label={`Remove ${r.name}`} disabled={disabled} onClick={() => onChange(refs.filter((x) => x !== r))}>
                ×
              </button>
              <figcaption>{r.name}</figcaption>
            </figure>
          ))}
          {free > 0 && (
            <button type="button" className="ai-ref-add" title="Add image reference" disabled={disabled} onClick={() => void pick()}>
              Add image
            </button>
          )}
        </div>
        {error && <p className="ai-error">{error}</p>}
      </div>
      <div className="ai-field">
        <FileDropZone label="Video reference (optional)" accept={VIDEO_ACCEPT} icon="video" compact {...single('video')} />
      </div>
      <div className="ai-field">
        <FileDropZone label="Voice reference (optional)" accept={VOICE_ACCEPT} icon="music" compact {...single('audio')} />
      </div>
    </section>
  );
}
