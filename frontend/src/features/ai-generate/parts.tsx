import type { ReactNode } from 'react';
import { FileDropZone } from '../../components/FileDropZone/FileDropZone';
import { Labeled } from '../../components/ai/controls';

/** A file the user chose for a generation (its path and shown name). */
export type ChosenFile = { path: string; name: string };

const IMAGE_ACCEPT = { 'image/*': ['.png', '.jpg', '.jpeg', '.webp'] };

/** A provider button with its "No key" (and optional "New") badge. */
export function ProviderButton({ label, pressed, noKey, disabled, onClick, title, badge }: { label: string; pressed: boolean; noKey: boolean; disabled?: boolean; onClick: () => void; title?: string; badge?: string }) {
  return (
    <button type="button" className="ai-choice" aria-pressed={pressed} disabled={disabled} title={title} onClick={onClick}>
      {label}
      {badge && <span className="ai-badge new">{badge}</span>}
      {noKey && <span className="ai-badge">No key</span>}
    </button>
  );
}

/** "Balance: N credits" in the user's number format, and the cost line. */
export function BalanceLine({ balance, cost }: { balance: number | null; cost: string }) {
  return (
    <div className="ai-note ai-balance">
      {balance !== null && <span>{`Balance: ${balance.toLocaleString()} credits`}</span>}
      {balance !== null && cost && ' · '}
      {cost && <span>{cost}</span>}
    </div>
  );
}

/** The compact drop zone for a generation's source image. */
export function SourceImageField({ label, source, onChange }: { label: string; source: ChosenFile | null; onChange: (file: ChosenFile | null) => void }) {
  return (
    <div className="ai-field">
      <FileDropZone
        label={label}
        accept={IMAGE_ACCEPT}
        icon="image"
        compact
        path={source?.path ?? ''}
        name={source?.name ?? ''}
        onDrop={async (path, name) => onChange({ path, name })}
        onClear={() => onChange(null)}
      />
    </div>
  );
}

/** The "Model" select of a provider's models, with an optional note below. */
export function ModelSelect({ value, models, disabled, onChange, children }: { value: string; models: { id: string; label: string }[]; disabled?: boolean; onChange: (id: string) => void; children?: ReactNode }) {
  return (
    <div className="ai-field">
      <Labeled label="Model">
        {(id) => (
        <select id={id} value={value} disabled={disabled} onChange={(e) => onChange(e.target.value)}>
          {models.map((m) => (
            <option key={m.id} value={m.id}>
              {m.label}
            </option>
          ))}
        </select>
        )}
      </Labeled>
      {children}
    </div>
  );
}
