import { useState } from 'react';
import { AppIcon } from '../components/icons/icons';
import { noticeMessage } from '../shared/ffmpegNotice';
import { useFFmpeg } from '../shared/providers';
import './FFmpegNotice.css';

/** The floating notice shown while FFmpeg is missing or its detection failed. */
export function FFmpegNotice() {
  const { status, downloading, downloadPercent, downloadError, download, checkAgain } = useFFmpeg();
  const [dismissed, setDismissed] = useState(false);
  const message = noticeMessage(status);
  if (!message || dismissed || !status) return null;
  const showDetails = status.searched.length > 0 || status.error !== '';
  const percent = Math.round(Math.min(100, Math.max(0, downloadPercent)));
  return (
    <div className="ffmpeg-notice" role="status">
      <div className="ffmpeg-notice-head">
        <AppIcon name="warning" size={18} />
        <h2>FFmpeg unavailable</h2>
        <button type="button" className="btn-icon" aria-label="Dismiss" title="Dismiss" onClick={() => setDismissed(true)}>
          ×
        </button>
      </div>
      <p className="ffmpeg-notice-message">{message}</p>
      <p className="ffmpeg-notice-hint">
        On Debian or Ubuntu install it with <code>sudo apt install ffmpeg</code>; other systems:{' '}
        <a href="https://ffmpeg.org/download.html#build-linux" target="_blank" rel="noreferrer">
          ffmpeg.org/download
        </a>
        .
      </p>
      {downloadError && <p className="ffmpeg-notice-error">{downloadError}</p>}
      {downloading && (
        <div className="ffmpeg-notice-progress">
          <div className="ffmpeg-notice-track">
            <div className="ffmpeg-notice-fill" style={{ width: `${percent}%` }} />
          </div>
          <span>{percent}%</span>
        </div>
      )}
      {showDetails && (
        <details className="ffmpeg-notice-details">
          <summary>Details</summary>
          {status.error && <p>{status.error}</p>}
          {status.searched.length > 0 && (
            <ul>
              {status.searched.map((p) => (
                <li key={p}>
                  <code>{p}</code>
                </li>
              ))}
            </ul>
          )}
        </details>
      )}
      <div className="ffmpeg-notice-actions">
        {!downloading && (
          <button type="button" className="btn-primary" onClick={() => void download()}>
            Download FFmpeg
          </button>
        )}
        <button type="button" className="btn-secondary" onClick={() => void checkAgain()}>
          Check again
        </button>
      </div>
    </div>
  );
}
