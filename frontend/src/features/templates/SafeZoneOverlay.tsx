import { platformById } from './platforms';

/**
 * The regions the platform's interface covers, shaded over a preview, and the
 * safe area's outline: text placed by the renderer keeps inside the outline.
 */
export function SafeZoneOverlay({ platform }: { platform: string }) {
  const p = platformById(platform);
  if (!p) return null;
  const pct = (v: number) => `${(v * 100).toFixed(3)}%`;
  const { top, bottom, left, right } = p.safe;
  return (
    <div className="tpl-safe" aria-label={`${p.label} safe zone`} role="img" data-platform={p.id}>
      {top > 0 && <div className="tpl-safe-band" data-side="top" style={{ left: 0, right: 0, top: 0, height: pct(top) }} />}
      {bottom > 0 && <div className="tpl-safe-band" data-side="bottom" style={{ left: 0, right: 0, bottom: 0, height: pct(bottom) }} />}
      {left > 0 && <div className="tpl-safe-band" data-side="left" style={{ left: 0, width: pct(left), top: pct(top), bottom: pct(bottom) }} />}
      {right > 0 && <div className="tpl-safe-band" data-side="right" style={{ right: 0, width: pct(right), top: pct(top), bottom: pct(bottom) }} />}
      <div className="tpl-safe-area" style={{ top: pct(top), bottom: pct(bottom), left: pct(left), right: pct(right) }}>
        <span className="tpl-safe-label">{p.label} safe zone</span>
      </div>
    </div>
  );
}
