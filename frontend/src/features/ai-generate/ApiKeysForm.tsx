import { useRef, useState } from 'react';
import { call, errorText } from '../../bridge/bridge';
import { useBackendEvent } from '../../bridge/useBackendEvent';
import type { KeyFlags } from '../../shared/keyStatus';
import { ErrorLine, Labeled } from '../../components/ai/controls';
import { afterKeySaved, providersToSave, type Provider } from './keys';

interface Props {
  flags: KeyFlags;
  onClose: () => void;
  /** A Runway key was saved: the shown credit balance is stale. */
  onRunwaySaved: () => void;
}

/** A key never goes into an error text, even if a backend message echoed it. */
function withoutKeys(text: string, keys: string[]): string {
  return keys.filter((k) => k.length >= 4).reduce((t, k) => t.split(k).join('[key]'), text);
}

/**
 * The API Keys form. The key fields are uncontrolled: their values live only
 * in the input elements, are read once through refs on Save, and are cleared
 * afterwards, so a key is never in React state, an attribute, a log line or an
 * error text.
 */
export function ApiKeysForm({ flags, onClose, onRunwaySaved }: Props) {
  const googleRef = useRef<HTMLInputElement>(null);
  const runwayRef = useRef<HTMLInputElement>(null);
  const [filled, setFilled] = useState({ google: false, runway: false });
  const [show, setShow] = useState({ google: false, runway: false });
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState('');
  const pending = useRef<Provider[]>([]);
  const anyKey = flags.google === true || flags.runway === true;

  function clearFields() {
    if (googleRef.current) googleRef.current.value = '';
    if (runwayRef.current) runwayRef.current.value = '';
    setFilled({ google: false, runway: false });
    setShow({ google: false, runway: false });
  }

  useBackendEvent('preferences:api-key-saved', (data) => {
    if (pending.current.length === 0) return;
    const next = afterKeySaved(pending.current, data);
    pending.current = next.pending;
    if (next.error) setError(next.error);
    if (next.close) {
      clearFields();
      onClose();
    }
  });

  async function save() {
    const google = googleRef.current?.value.trim() ?? '';
    const runway = runwayRef.current?.value.trim() ?? '';
    const providers = providersToSave(google, runway);
    if (providers.length === 0) return;
    pending.current = providers;
    setSaving(true);
    setError('');
    const calls: Promise<void>[] = [];
    if (google) calls.push(call('PreferencesService', 'SetAPIKey', google));
    if (runway) {
      onRunwaySaved();
      calls.push(call('PreferencesService', 'SetRunwayAPIKey', runway));
    }
    const outcomes = await Promise.allSettled(calls);
    clearFields();
    setSaving(false);
    const failed = outcomes.find((o): o is PromiseRejectedResult => o.status === 'rejected');
    if (failed) {
      pending.current = [];
      setError(withoutKeys(errorText(failed.reason, 'Failed to save API key') || 'Failed to save API key', [google, runway]));
      return;
    }
    pending.current = [];
    onClose();
  }

  const field = (p: Provider, label: string, ref: React.RefObject<HTMLInputElement | null>) => (
    <div className="ai-field">
      <Labeled label={label}>
        {(id) => (
        <span className="ai-key-row">
          <input
            id={id}
            ref={ref}
            type={show[p] ? 'text' : 'password'}
            autoComplete="off"
            spellCheck={false}
            autoCapitalize="off"
            autoCorrect="off"
            data-lpignore="true"
            name={`${p}-key-field`}
            onInput={(e) => {
              const has = e.currentTarget.value.trim() !== '';
              setFilled((f) => (f[p] === has ? f : { ...f, [p]: has }));
            }}
          />
          <button type="button" className="btn-secondary" onClick={() => setShow((s) => ({ ...s, [p]: !s[p] }))}>
            {show[p] ? 'Hide' : 'Show'}
          </button>
        </span>
        )}
      </Labeled>
      {!filled[p] && flags[p] === true && (
        <p className="ai-note">{p === 'google' ? 'Google API key configured. Leave blank to keep it.' : 'Runway API key configured. Leave blank to keep it.'}</p>
      )}
    </div>
  );

  return (
    <div className="ai-card ai-keys-form" role="form" aria-labelledby="ai-keys-heading">
      <h2 id="ai-keys-heading">API Keys</h2>
      <p className="ai-note">
        {'Your keys are stored in the system keyring on this computer. '}
        Google or Runway receives the selected key, your prompts, and media you choose for processing. Provider terms and retention policies apply. Local editing does not upload media.
      </p>
      {field('google', 'Google API Key', googleRef)}
      {field('runway', 'Runway API Key', runwayRef)}
      <ErrorLine text={error} />
      <div className="ai-actions">
        {anyKey && (
          <button
            type="button"
            className="btn-secondary"
            disabled={saving}
            onClick={() => {
              clearFields();
              onClose();
            }}
          >
            Cancel
          </button>
        )}
        <button type="button" className="btn-primary" disabled={saving || (!filled.google && !filled.runway)} onClick={() => void save()}>
          {saving ? 'Saving...' : 'Save Keys'}
        </button>
      </div>
    </div>
  );
}
