import { useEffect, useRef, useState, type KeyboardEvent, type PointerEvent } from 'react';
import { useCall } from '../../bridge/useCall';
import { MAX_SEGMENT_LENGTH } from './definitions';
import { clampSegment, FIRST_SEGMENT_LENGTH, formatPosition, OVERVIEW_PEAKS, parsePosition, timeAt } from './segment';

interface Props {
  /** The sound the part is taken from ("" for none yet). */
  path: string;
  label: string;
  /** segmentStart and segmentLength; length 0: the whole sound from its start. */
  start: number;
  length: number;
  /** `group`: the changes of one drag or one field merge into one undo step. */
  onChange: (start: number, length: number, group?: string) => void;
}

type Drag = { mode: 'move'; offset: number } | { mode: 'resize' };

/**
 * The part of a long sound the waveform video shows: the whole file's
 * waveform (drawn once by the backend and kept for the file) with the part
 * on it, dragged to move, its right edge dragged to resize, or typed.
 */
export function SegmentPicker({ path, label, start, length, onChange }: Props) {
  const overview = useCall('VideoService', 'GenerateWaveformOverview');
  const { run, reset } = overview;
  useEffect(() => {
    if (path) void run(path, OVERVIEW_PEAKS);
    else reset();
  }, [path, run, reset]);

  const strip = useRef<HTMLDivElement>(null);
  const drag = useRef<Drag | null>(null);
  const duration = overview.data?.duration ?? 0;
  const on = length > 0;
  const shownLength = on ? length : Math.min(FIRST_SEGMENT_LENGTH, duration);

  const timeOf = (e: PointerEvent) => {
    const box = strip.current?.getBoundingClientRect();
    return box ? timeAt(e.clientX - box.left, box.width, duration) : 0;
  };
  const put = (from: number, len: number) => {
    const part = clampSegment(from, len, duration);
    onChange(part.start, part.length, 'segment');
  };
  const onPointerDown = (e: PointerEvent<HTMLDivElement>) => {
    if (duration <= 0) return;
    const t = timeOf(e);
    const handle = (e.target as HTMLElement).dataset.handle === 'end';
    if (handle) drag.current = { mode: 'resize' };
    else if (on && t >= start && t <= start + length) drag.current = { mode: 'move', offset: t - start };
    else {
      drag.current = { mode: 'move', offset: 0 };
      put(t, shownLength);
    }
    e.currentTarget.setPointerCapture?.(e.pointerId);
  };
  const onPointerMove = (e: PointerEvent<HTMLDivElement>) => {
    const d = drag.current;
    if (!d) return;
    const t = timeOf(e);
    if (d.mode === 'move') put(t - d.offset, shownLength);
    else put(start, t - start);
  };
  const onPointerUp = () => {
    drag.current = null;
  };
  const onKey = (e: KeyboardEvent) => {
    const step = e.shiftKey ? 10 : 1;
    if (e.key === 'ArrowLeft') put(start - step, shownLength);
    else if (e.key === 'ArrowRight') put(start + step, shownLength);
    else return;
    e.preventDefault();
  };

  if (!path) return null;
  const peaks = overview.data?.peaks ?? [];
  const d = peaks.map((p, k) => `M${k + 0.5} ${50 - Math.max(1, p * 48)}V${50 + Math.max(1, p * 48)}`).join('');
  const pct = (s: number) => `${duration > 0 ? (s / duration) * 100 : 0}%`;
  return (
    <div className="tpl-field tpl-segment" data-field="segment" data-kind="segment">
      <span className="tpl-label">{label}</span>
      {overview.error ? (
        <p className="tpl-segment-error" role="alert">
          The whole sound could not be drawn: {overview.error}
        </p>
      ) : (
        <div
          ref={strip}
          className="tpl-segment-strip"
          data-testid="segment-strip"
          aria-busy={overview.loading}
          onPointerDown={onPointerDown}
          onPointerMove={onPointerMove}
          onPointerUp={onPointerUp}
          onPointerCancel={onPointerUp}
        >
          {peaks.length > 0 && (
            <svg viewBox={`0 0 ${peaks.length} 100`} preserveAspectRatio="none" aria-hidden="true">
              <path d={d} />
            </svg>
          )}
          {overview.loading && <span className="tpl-segment-note">Reading the whole sound…</span>}
          {on && duration > 0 && (
            <div
              className="tpl-segment-selection"
              data-testid="segment-selection"
              role="slider"
              tabIndex={0}
              aria-label="Part of the sound"
              aria-valuemin={0}
              aria-valuemax={duration}
              aria-valuenow={start}
              aria-valuetext={`${formatPosition(start)} to ${formatPosition(start + length)}`}
              onKeyDown={onKey}
              style={{ left: pct(start), width: pct(length) }}
            >
              <span className="tpl-segment-handle" data-handle="end" />
            </div>
          )}
        </div>
      )}
      <div className="tpl-segment-fields">
        <TypedTime label="Start" value={start} disabled={duration <= 0} onCommit={(s) => put(s, shownLength)} />
        <label className="tpl-label">
          Length (s)
          <input
            type="number"
            min={1}
            max={MAX_SEGMENT_LENGTH}
            step={1}
            disabled={duration <= 0}
            value={on ? length : ''}
            placeholder="whole"
            onChange={(e) => {
              const v = Number(e.target.value);
              if (e.target.value !== '' && Number.isFinite(v)) put(start, v);
            }}
          />
        </label>
        {on && (
          <button type="button" className="btn-secondary tpl-segment-clear" onClick={() => onChange(0, 0)}>
            Whole sound
          </button>
        )}
      </div>
      <p className="tpl-hint" role="status">
        {duration <= 0
          ? ''
          : on
            ? `${formatPosition(start)} to ${formatPosition(start + length)} of ${formatPosition(duration)}: the video shows this part.`
            : duration > MAX_SEGMENT_LENGTH
              ? `The sound lasts ${formatPosition(duration)}; the video plays it from its start. Click the waveform to pick a part of up to 10 minutes.`
              : 'The video plays the sound from its start. Click the waveform to pick a part.'}
      </p>
    </div>
  );
}

/** A time typed as "1:02:05": taken on Enter or on leaving the field; a text that is no time is put back. */
function TypedTime({ label, value, disabled, onCommit }: { label: string; value: number; disabled: boolean; onCommit: (seconds: number) => void }) {
  const [text, setText] = useState(formatPosition(value));
  useEffect(() => setText(formatPosition(value)), [value]);
  const commit = () => {
    const s = parsePosition(text);
    if (s === null) setText(formatPosition(value));
    else onCommit(s);
  };
  return (
    <label className="tpl-label">
      {label}
      <input
        type="text"
        className="tpl-mono"
        value={text}
        disabled={disabled}
        onChange={(e) => setText(e.target.value)}
        onBlur={commit}
        onKeyDown={(e) => e.key === 'Enter' && commit()}
      />
    </label>
  );
}
