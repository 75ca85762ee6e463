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
