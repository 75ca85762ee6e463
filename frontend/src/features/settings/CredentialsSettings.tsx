// The Settings page's content credentials: whether every output gets a
// signed manifest, and which certificate signs it.
import { useEffect, useState } from 'react';
import { call, errorText } from '../../bridge/bridge';
import type { CredentialsSettings as Settings } from '../../bridge/records';

const PEM_FILTER = 'PEM files (*.pem;*.crt;*.cer;*.key)';

export function CredentialsSettings() {
  const [settings, setSettings] = useState<Settings | null>(null);
  const [certificate, setCertificate] = useState('');
  const [key, setKey] = useState('');
  const [status, setStatus] = useState<{ ok: boolean; text: string } | null>(null);

  useEffect(() => {
    let live = true;
    call('PreferencesService', 'GetCredentialsSettings')
      .then((s) => live && setSettings(s))
      .catch((e) => console.error('Could not read the content credentials settings:', e));
    return () => {
      live = false;
    };
  }, []);

  async function setEmbed(on: boolean) {
    try {
      await call('PreferencesService', 'SetEmbedCredentials', on);
      setSettings((s) => (s ? { ...s, embed: on } : s));
      setStatus({ ok: true, text: on ? 'New outputs will carry signed content credentials.' : 'New outputs will have only their receipt.' });
    } catch (e) {
      setStatus({ ok: false, text: errorText(e, 'The setting could not be saved.') });
    }
  }

  async function pick(which: 'certificate' | 'key') {
    const chosen = await call('VideoService', 'PickFile', which === 'certificate' ? 'Select your certificate' : 'Select your private key', PEM_FILTER).catch(() => '');
    if (!chosen) return;
    if (which === 'certificate') setCertificate(chosen);
    else setKey(chosen);
  }

  async function useCertificate(cert: string, privateKey: string) {
    try {
      const s = await call('PreferencesService', 'SetSigningCertificate', cert, privateKey);
      setSettings(s);
      setCertificate('');
      setKey('');
      setStatus({ ok: true, text: cert ? 'Your certificate now signs new outputs; its key is kept in the system keyring.' : 'Reelvane’s own certificate signs new outputs again.' });
    } catch (e) {
      setStatus({ ok: false, text: errorText(e, 'This certificate and key cannot be used.') });
    }
  }

  return (
    <section className="settings-card settings-credentials">
      <h2>Content credentials</h2>
      <label className="settings-check">
        <input type="checkbox" checked={settings?.embed ?? true} disabled={!settings} onChange={(e) => void setEmbed(e.target.checked)} />
        <span>Embed signed content credentials (C2PA) in every video and image</span>
      </label>
      <p className="settings-hint">The provenance receipt beside each file is written either way.</p>
      <p className="settings-line" data-status="signer">
        Signer:{' '}
        <strong>
          {!settings ? 'Checking' : settings.ownCertificate ? `Your certificate${settings.signer ? ` (${settings.signer})` : ''}` : 'This computer’s own certificate'}
        </strong>
      </p>
      {settings && <p className="settings-hint" data-note="unknown-signer">{settings.note}</p>}
      <div className="settings-credentials-files">
        <button type="button" className="btn-secondary" disabled={!settings} onClick={() => void pick('certificate')}>
          {certificate ? `Certificate: ${certificate}` : 'Choose certificate…'}
        </button>
        <button type="button" className="btn-secondary" disabled={!settings} onClick={() => void pick('key')}>
          {key ? `Key: ${key}` : 'Choose private key…'}
        </button>
        <button type="button" className="btn-primary" disabled={!certificate || !key} onClick={() => void useCertificate(certificate, key)}>
          Use my certificate
        </button>
        {settings?.ownCertificate && (
          <button type="button" className="btn-secondary" onClick={() => void useCertificate('', '')}>
            Use this computer’s certificate
          </button>
        )}
      </div>
      {status && (
        <p className={status.ok ? 'settings-hint' : 'settings-error'} role="status">
          {status.text}
        </p>
      )}
    </section>
  );
}
