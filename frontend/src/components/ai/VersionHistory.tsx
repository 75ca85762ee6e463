import './ai.css';

export interface HistoryEntry {
  id: string;
  thumbnail: string;
  label: string;
  prompt: string;
}

/** The label a version shows: "Original" first, then "v1", "v2", … */
export function versionLabel(index: number): string {
  return index === 0 ? 'Original' : `v${index}`;
}

/** The version-history strip: shown with two or more versions. */
export function VersionHistory({ versions, active, onSelect }: { versions: HistoryEntry[]; active: string; onSelect: (id: string) => void }) {
  if (versions.length < 2) return null;
  return (
    <div className="ai-history" role="group" aria-label="History">
      <span className="ai-history-label">History</span>
      {versions.map((v, i) => {
        const label = versionLabel(i);
        return (
          <button key={v.id} type="button" aria-pressed={v.id === active} title={v.prompt || label} onClick={() => onSelect(v.id)} data-version={label}>
            {v.thumbnail ? <img src={v.thumbnail} alt="" /> : <span className="ai-thumb-placeholder">{i === 0 ? '0' : label}</span>}
            <span>{label}</span>
            {v.prompt && <span className="ai-history-prompt">{v.prompt}</span>}
          </button>
        );
      })}
    </div>
  );
}
