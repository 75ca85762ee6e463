import { PLATFORMS } from './platforms';

interface Props {
  /** The ticked platforms, in the table's order. */
  ticked: readonly string[];
  /** The one the previews show ("" when none is ticked). */
  shown: string;
  onChange: (ticked: string[], shown: string) => void;
}

/** Platform formats to render from one request: tick several, show one in the previews. */
export function PlatformPicker({ ticked, shown, onChange }: Props) {
  return (
    <fieldset className="tpl-platforms">
      <legend>Platforms</legend>
      {PLATFORMS.map((p) => {
        const on = ticked.includes(p.id);
        return (
          <div key={p.id} className="tpl-platform" data-ticked={on}>
            <label>
              <input
                type="checkbox"
                aria-label={p.label}
                checked={on}
                onChange={() => {
                  const next = on ? ticked.filter((id) => id !== p.id) : PLATFORMS.filter((q) => q.id === p.id || ticked.includes(q.id)).map((q) => q.id);
                  onChange(next, on ? (shown === p.id ? (next[0] ?? '') : shown) : p.id);
                }}
              />
              <span>{p.label}</span>
              <span className="tpl-mono tpl-platform-size">
                {p.width}×{p.height}
              </span>
            </label>
            {on && (
              <button type="button" className="tpl-platform-show" aria-pressed={shown === p.id} aria-label={`Show ${p.label} in the preview`} onClick={() => onChange([...ticked], p.id)}>
                Show
              </button>
            )}
          </div>
        );
      })}
    </fieldset>
  );
}
