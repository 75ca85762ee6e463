import { useEffect, useState } from 'react';
import { call } from '../../bridge/bridge';
import type { GenAIResult } from '../../bridge/records';
import { fileName } from '../../components/format';
import { CredentialsLine } from '../../components/CredentialsLine/CredentialsLine';
import { mediaURL } from '../../bridge/media';

function ResultImage({ result, prompt, onUse }: { result: GenAIResult; prompt: string; onUse: (path: string, prompt: string) => void }) {
  const [src, setSrc] = useState('');
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    let live = true;
    call('VideoService', 'GetFileDataURL', result.filePath)
      .then((u) => live && setSrc(u))
      .catch((e) => {
        console.error('Failed to load result preview:', e);
        if (live) setFailed(true);
      });
    return () => {
      live = false;
    };
  }, [result.filePath]);
  return (
    <figure className="ai-result" data-result-path={result.filePath}>
      {src ? <img src={src} alt={fileName(result.filePath)} /> : <div className="ai-result-placeholder">{failed ? 'Preview unavailable' : 'Loading...'}</div>}
      <figcaption className="ai-actions">
        <button
          type="button"
          className="btn-secondary"
          onClick={() => call('VideoService', 'OpenInFileManager', result.filePath).catch((e) => console.error('Failed to open folder:', e))}
        >
          Show in folder
        </button>
        <button type="button" className="btn-primary" onClick={() => onUse(result.filePath, prompt)}>
          Use in Image+Audio
        </button>
      </figcaption>
      <CredentialsLine path={result.filePath} />
    </figure>
  );
}

/** The image results: a grid of up to four columns. */
export function ImageResults({ results, prompt, onUse }: { results: GenAIResult[]; prompt: string; onUse: (path: string, prompt: string) => void }) {
  if (results.length === 0) return null;
  return (
    <section className="ai-results" aria-label="Results">
      <h3>Results</h3>
      <div className="ai-grid">
        {results.map((r) => (
          <ResultImage key={r.filePath} result={r} prompt={prompt} onUse={onUse} />
        ))}
      </div>
    </section>
  );
}

/** The video result: the player, "Show in folder" and the hand-off. */
export function VideoResult({ path, prompt, onUse }: { path: string; prompt: string; onUse: (path: string, prompt: string) => void }) {
  // The address belongs to the path it was asked for: a new path never plays the previous video.
  const [loaded, setLoaded] = useState({ path: '', src: '', failed: '' });
  useEffect(() => {
    let live = true;
    mediaURL(path)
      .then((u) => live && setLoaded({ path, src: u, failed: '' }))
      .catch((e) => live && setLoaded({ path, src: '', failed: e instanceof Error ? e.message : 'Could not load the video' }));
    return () => {
      live = false;
    };
  }, [path]);
  const { src, failed } = loaded.path === path ? loaded : { src: '', failed: '' };
  return (
    <section className="ai-results" aria-label="Result">
      <h3>Result</h3>
      {src ? (
        <video className="ai-video" src={src} controls autoPlay loop playsInline data-result-path={path} />
      ) : (
        <div className="ai-result-placeholder">{failed || 'Loading video...'}</div>
      )}
      <div className="ai-actions">
        <button type="button" className="btn-secondary" onClick={() => call('VideoService', 'OpenInFileManager', path).catch((e) => console.error('Failed to open folder:', e))}>
          Show in folder
        </button>
        <button type="button" className="btn-primary" onClick={() => onUse(path, prompt)}>
          Use in Audio
        </button>
      </div>
      <CredentialsLine path={path} />
    </section>
  );
}
