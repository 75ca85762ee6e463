import { call } from '../../bridge/bridge';
import { FileDropZone } from '../../components/FileDropZone/FileDropZone';
import { useQueue } from '../../shared/queue';
import { isActive, isFinished, stateText, timeText } from './queueText';
import './QueueScreen.css';

const REQUEST_FILES = { 'application/json': ['.json'] } as const;

/**
 * The batch queue: render request files dropped or picked (several at once),
 * or the requests the Templates screen hands over, each with its progress and
 * estimate; cancel one or all, run a failed one again.
 */
export function QueueScreen() {
  const queue = useQueue();
  const { items } = queue;
  const active = items.filter(isActive).length;
  return (
    <div className="queue-screen">
      <div className="queue-head">
        <div>
          <h2>Batch queue</h2>
          <p className="queue-hint">
            Drop render request files here, or choose "Render for all these files" on the Templates screen. Several renders run side
            by side.
          </p>
        </div>
        <div className="queue-actions">
          <button type="button" className="btn-secondary" onClick={queue.cancelAll} disabled={active === 0}>
            Cancel all
          </button>
          <button type="button" className="btn-secondary" onClick={queue.clearFinished} disabled={!items.some(isFinished)}>
            Clear finished
          </button>
        </div>
      </div>
      <FileDropZone
        label="Render requests"
        accept={REQUEST_FILES}
        path=""
        name=""
        icon="upload"
        compact
        onDrop={(path) => queue.addFiles([path])}
        onDropMany={(files) => queue.addFiles(files.map((f) => f.path))}
        onClear={() => {}}
      />
      {queue.notice && (
        <p className="queue-notice" role="status">
          {queue.notice}
        </p>
      )}
      {queue.error && (
        <p className="queue-error" role="alert">
          {queue.error}
        </p>
      )}
      {items.length === 0 ? (
        <p className="queue-empty">Nothing is queued.</p>
      ) : (
        <ol className="queue-list" aria-label="Queued renders">
          {items.map((item) => (
            <li key={item.id} className="queue-item" data-state={item.state}>
              <div className="queue-item-main">
                <span className="queue-label" title={item.label}>
                  {item.label}
                </span>
                <span className="queue-state">{stateText(item)}</span>
                <span className="queue-time">{timeText(item)}</span>
              </div>
              <progress className="queue-progress" max={1} value={item.progress} aria-label={`${item.label}: progress`} />
              <div className="queue-item-actions">
                {isActive(item) && (
                  <button type="button" className="btn-secondary queue-small" onClick={() => queue.cancel(item.id)}>
                    Cancel
                  </button>
                )}
                {(item.state === 'failed' || item.state === 'cancelled' || item.state === 'interrupted') && (
                  <button type="button" className="btn-secondary queue-small" onClick={() => queue.retry(item.id)}>
                    Run again
                  </button>
                )}
                {item.state === 'done' && (
                  <button
                    type="button"
                    className="btn-secondary queue-small"
                    title={item.output}
                    onClick={() => void call('VideoService', 'OpenInFileManager', item.output).catch(() => {})}
                  >
                    Show in folder
                  </button>
                )}
              </div>
              {item.error && <p className="queue-item-error">{item.error}</p>}
            </li>
          ))}
        </ol>
      )}
    </div>
  );
}
