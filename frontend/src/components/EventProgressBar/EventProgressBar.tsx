import { useEffect, useRef, useState } from 'react';
import type { ProgressEventName } from '../../bridge/events';
import { useBackendEvent } from '../../bridge/useBackendEvent';
import { formatSpan } from '../format';
import { EtaEstimator } from './eta';
import './EventProgressBar.css';

interface Props {
  /** The progress event to follow; "video:progress" unless told. */
  eventName?: ProgressEventName;
  /** Runs when an event carries `done` true. */
  onComplete?: () => void;
  /** The accessible name of the bar. */
  label?: string;
}

/**
 * A progress bar driven by one backend progress event: hidden until the first
 * event, hidden again when one carries `done`. Next to the percentage it shows
 * the elapsed time and, once stable, an estimate of the time left.
 */
export function EventProgressBar({ eventName = 'video:progress', onComplete, label = 'Export progress' }: Props) {
  const [percent, setPercent] = useState<number | null>(null);
  const [now, setNow] = useState(() => Date.now());
  const eta = useRef(new EtaEstimator());

  useBackendEvent(eventName, (data) => {
    if (data.done === true) {
      setPercent(null);
      eta.current.reset();
      onComplete?.();
      return;
    }
    const p = data.percent !== undefined && Number.isFinite(data.percent) ? Math.min(100, Math.max(0, data.percent)) : 0;
    const at = Date.now();
    eta.current.add({ at, percent: p });
    setNow(at);
    setPercent(p);
  });

  const visible = percent !== null;
  useEffect(() => {
    if (!visible) return;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [visible]);

  if (percent === null) return null;
  const rounded = Math.round(percent);
  const { elapsedSeconds, remainingSeconds } = eta.current.estimate(now);
  return (
    <div className="event-progress" role="progressbar" aria-label={label} aria-valuemin={0} aria-valuemax={100} aria-valuenow={rounded}>
      <div className="event-progress-track">
        <div className="event-progress-fill" style={{ width: `${percent}%` }} />
      </div>
      <div className="event-progress-text">
        <span className="event-progress-percent">{rounded}%</span>
        <span className="event-progress-time">
          {formatSpan(elapsedSeconds)} elapsed
          {remainingSeconds !== null && <span className="event-progress-eta"> · about {formatSpan(remainingSeconds)} left</span>}
        </span>
      </div>
    </div>
  );
}
