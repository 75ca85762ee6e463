import { useEffect, useState } from 'react';
import { call } from '../../bridge/bridge';
import type { APIKeyStatus } from '../../bridge/records';
import { useLatest } from '../../bridge/useCall';
import { ffmpegStatusText } from '../../shared/ffmpegNotice';
import { useFFmpeg, useKeyStatus } from '../../shared/providers';
import { loadNotices, NOTICES_LOADING } from './notices';
import { SpeechSettings } from './SpeechSettings';
import { SaveDefaults } from './SaveDefaults';
import { CredentialsSettings } from './CredentialsSettings';
import './SettingsPage.css';

function keyText(status: APIKeyStatus | null, which: keyof APIKeyStatus): string {
  if (!status) return 'Checking configuration';
  return status[which] ? 'Configured (masked)' : 'Not configured';
}

/** The Settings page: installation status, the packaged notices and the notes on AI media. */
export function SettingsPage() {
  const ffmpeg = useFFmpeg();
  const keys = useKeyStatus();
  const latest = useLatest();
  const noticesLatest = useLatest();
  const [notices, setNotices] = useState<string | null>(null);
  const [checking, setChecking] = useState(false);
  const [updatesConfigured, setUpdatesConfigured] = useState<boolean | null>(null);

  useEffect(() => {
    let live = true;
    call('UpdaterService', 'IsConfigured')
      .then((c) => {
        if (live) setUpdatesConfigured(c);
      })
      .catch((e) => console.error('Could not read the update configuration:', e));
    return () => {
      live = false;
    };
  }, []);

  // Each visit asks for the key status; an answer after leaving is dropped.
  useEffect(() => {
    const token = latest.next();
    call('PreferencesService', 'GetAPIKeyStatus')
      .then((s) => {
        if (latest.isCurrent(token)) keys.setStatus(s);
      })
      .catch((e) => console.error('Could not read provider configuration:', e));
    call('PreferencesService', 'RequestAPIKeyStatus').catch(() => {});
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  function openNotices(open: boolean) {
    if (!open || notices !== null) return;
    const token = noticesLatest.next();
    void loadNotices().then((text) => {
      if (noticesLatest.isCurrent(token)) setNotices(text);
    });
  }

  async function checkAgain() {
    setChecking(true);
    await ffmpeg.checkAgain();
    setChecking(false);
  }

  const ffmpegText = ffmpegStatusText(ffmpeg.status);
  return (
    <div className="settings">
      <h1>Settings</h1>
      <section className="settings-card">
        <h2>Installation status</h2>
        <p className="settings-line" data-status="ffmpeg">
          FFmpeg: <strong>{ffmpegText}</strong>
        </p>
        {ffmpeg.status?.ffmpegPath && (
          <p className="settings-path">
            <code>{ffmpeg.status.ffmpegPath}</code>
          </p>
        )}
        {(ffmpegText === 'Missing' || ffmpegText === 'Check failed') && (
          <p className="settings-hint">
            Install FFmpeg with your package manager (on Debian or Ubuntu: <code>sudo apt install ffmpeg</code>), or see{' '}
            <a href="https://ffmpeg.org/download.html#build-linux" target="_blank" rel="noreferrer">
              ffmpeg.org/download
            </a>
            .
          </p>
        )}
        <p className="settings-line" data-status="google">
          Google API key: <strong>{keyText(keys.status, 'google')}</strong>
        </p>
        <p className="settings-line" data-status="runway">
          Runway API key: <strong>{keyText(keys.status, 'runway')}</strong>
        </p>
        <p className="settings-hint">API keys are kept in the system keyring, never in the settings file.</p>
        {updatesConfigured === false && (
          <p className="settings-line" data-status="updates">
            Updates are not configured in this build
          </p>
        )}
        <button type="button" className="btn-secondary" disabled={checking} onClick={() => void checkAgain()}>
          Check FFmpeg again
        </button>
      </section>
      <SpeechSettings />
      <SaveDefaults />
      <CredentialsSettings />
      <details className="settings-card settings-details" onToggle={(e) => openNotices((e.currentTarget as HTMLDetailsElement).open)}>
        <summary>Third-party licenses and notices</summary>
        <p>
          <a href="https://tracker.debian.org/pkg/ffmpeg" target="_blank" rel="noreferrer">
            FFmpeg source and rebuild materials (the Debian package Reelvane uses)
          </a>
        </p>
        <pre className="settings-notices">{notices ?? NOTICES_LOADING}</pre>
      </details>
      <details className="settings-card settings-details settings-ai">
        <summary>AI media: provenance, rights and disclosure</summary>
        <p>
          Generated media is synthetic. Use inputs and likenesses you are authorized to use. Disclose realistic AI-generated or manipulated depictions (deepfakes) clearly at first exposure. Evidently artistic, satirical or fictional works may use an appropriate disclosure that preserves enjoyment of the work.
        </p>
        <p>
          Keep the adjacent .provenance.json file and .provenance folder with your export. They contain unsigned processing records and exact source containers, including any embedded provider credentials. Transcoding, cropping and audio replacement can affect watermarks and signatures. Reelvane does not certify C2PA validity or watermark survival in the transformed file. Do not remove provider markings. Imported media has unknown AI origin unless a Reelvane generation record accompanies it.
        </p>
      </details>
    </div>
  );
}
