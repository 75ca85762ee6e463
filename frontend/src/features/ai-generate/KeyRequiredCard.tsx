import { KEY_PAGES, type Provider } from './keys';

/**
 * Shown wherever the chosen provider has no key: what a key is for, where to
 * get one, and the way to the API Keys form.
 */
export function KeyRequiredCard({ provider, line, onEnter }: { provider: Provider; line: string; onEnter: () => void }) {
  return (
    <div className="ai-card ai-key-required" role="region" aria-label="AI Provider Key Required">
      <h2>AI Provider Key Required</h2>
      <p className="ai-note">
        AI generation requires your Google Gemini or Runway API key. The selected provider receives your key, prompts, and media you choose for processing; its terms and retention policy apply. Local editing does not upload media.
      </p>
      <p className="ai-key-line">{line}</p>
      <div className="ai-actions">
        <a className="btn-secondary" href={KEY_PAGES[provider]} target="_blank" rel="noopener noreferrer">
          Get API Key
        </a>
        <button type="button" className="btn-primary" onClick={onEnter}>
          Enter API Key
        </button>
      </div>
    </div>
  );
}
