import { useEffect, useState } from 'react';
import { call, errorText } from '../bridge/bridge';
import type { EventOf } from '../bridge/events';
import { useBackendEvent } from '../bridge/useBackendEvent';
import { runningWork } from '../shared/runningWork';
import './UpdateBanner.css';

type Progress = EventOf<'updater:progress'>;

/** "12.5 / 100.0 MB", or "Installing..." once the download is complete. */
export function progressLabel(p: Progress): string {
  const pct = p.percentage ?? 0;
  if (pct >= 100) return 'Installing...';
  const mb = (n: number | undefined) => ((n ?? 0) / 1048576).toFixed(1);
  return `${mb(p.downloaded)} / ${mb(p.total)} MB`;
}

/** "the video export and the template render" — what installing would stop. */
export function workList(items: string[]): string {
  if (items.length <= 1) return items.join('');
  return `${items.slice(0, -1).join(', ')} and ${items[items.length - 1]}`;
}

/** The strip above the title bar that offers a found update. */
export function UpdateBanner() {
  const [visible, setVisible] = useState(false);
  const [version, setVersion] = useState('');
  // The feed's release notes, shown as text: markup in them stays visible as written.
  const [notes, setNotes] = useState('');
  const [busy, setBusy] = useState(false);
  const [percent, setPercent] = useState(0);
  const [label, setLabel] = useState('Update Now');
  // What runs while the user is asked whether to stop it; null when not asking.
  const [asking, setAsking] = useState<string[] | null>(null);
  const [error, setError] = useState('');

  useEffect(() => {
    let live = true;
    call('UpdaterService', 'GetUpdateInfo')
      .then((info) => {
        if (live && info && info.version) {
          setVersion(info.version);
          setNotes(typeof info.releaseNotes === 'string' ? info.releaseNotes : '');
          setVisible(true);
        }
      })
      .catch(() => {});
    return () => {
      live = false;
    };
  }, []);

  useBackendEvent('updater:update-available', (data) => {
    setVersion(data.version || data.Version || 'unknown');
    setNotes(data.releaseNotes ?? '');
    setVisible(true);
  });

  useBackendEvent('updater:progress', (data) => {
    setPercent(data.percentage ?? 0);
    setLabel(progressLabel(data));
  });

  // Installing closes the program, which ends every running job: ask first.
  function requestUpdate() {
    const work = runningWork();
    if (work.length > 0) setAsking(work);
    else void update();
  }

  async function update() {
    setAsking(null);
    setError('');
    setBusy(true);
    setLabel('Downloading...');
    setPercent(0);
    try {
      await call('UpdaterService', 'DownloadAndApply');
    } catch (e) {
      console.error('Update failed:', e);
      setError(errorText(e, 'Update failed'));
      setBusy(false);
      setLabel('Retry Update');
    }
  }

  if (!visible) return null;
  return (
    <div className="update-banner" role="status" data-testid="update-banner">
      <span className="update-text">
        Version <strong>{version}</strong> is available
      </span>
      {notes && (
        <span className="update-notes" data-testid="update-notes" title={notes}>
          {notes}
        </span>
      )}
      <span className="update-actions">
        <button type="button" className="update-action" disabled={busy} onClick={requestUpdate}>
          {label}
        </button>
        <button type="button" className="update-dismiss" title="Dismiss" aria-label="Dismiss" onClick={() => setVisible(false)}>
          ×
        </button>
      </span>
      {error && !busy && (
        <span className="update-error" role="alert">
          Update failed: {error}
        </span>
      )}
      {asking && !busy && (
        <span className="update-confirm" role="alertdialog" aria-label="Stop running work?">
          <span>Updating closes Reelvane and stops {workList(asking)}. Update anyway?</span>
          <button type="button" className="update-action" onClick={() => void update()}>
            Stop and Update
          </button>
          <button type="button" className="update-dismiss-text" onClick={() => setAsking(null)}>
            Keep Working
          </button>
        </span>
      )}
      {busy && (
        <span className="update-progress" aria-hidden="true">
          <span style={{ width: `${Math.min(100, Math.max(0, percent))}%` }} />
        </span>
      )}
    </div>
  );
}
