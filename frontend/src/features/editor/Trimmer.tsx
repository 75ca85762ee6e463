import { useCallback, useEffect, useRef, useState, type KeyboardEvent, type PointerEvent } from 'react';
import { AppIcon } from '../../components/icons/icons';
import { formatClock } from '../../components/format';
import { drawTimeline, TimelineBars, TIMELINE_HEIGHT } from './timeline';
import { clampField, dragEndTo, dragStartTo, grabbedEdge, playFrom, shownEnd, stepField, tenth, timeAtX, TRIM_STEP, xAtTime } from './trimmerMath';
import './Trimmer.css';

interface Props {
  kind: 'audio' | 'video';
  duration: number;
  peaks: readonly number[];
  start: number;
  end: number;
  onChange: (start: number, end: number) => void;
  /** The element that plays this timeline (an <audio> of the trimmer's own, or the preview <video>). */
  media: HTMLMediaElement | null;
}

/** A waveform timeline with two trim edges, play of the trimmed range and a seek slider. */
export function Trimmer({ kind, duration, peaks, start, end: rawEnd, onChange, media }: Props) {
  const end = shownEnd(rawEnd, duration);
  const canvas = useRef<HTMLCanvasElement>(null);
  const [width, setWidth] = useState(0);
  const [dpr, setDpr] = useState(() => window.devicePixelRatio || 1);
  const [position, setPosition] = useState(0);
  const [hover, setHover] = useState<number | null>(null);
  const [playing, setPlaying] = useState(false);
  const drag = useRef<{ edge: 'start' | 'end'; moved: boolean } | null>(null);
  const bars = useRef<TimelineBars | null>(null);
  const label = kind === 'audio' ? 'Audio' : 'Video';

  // Size: the canvas follows its box and the device pixel ratio.
  useEffect(() => {
    const el = canvas.current;
    if (!el) return;
    const observer = new ResizeObserver(() => setWidth(el.clientWidth));
    observer.observe(el);
    setWidth(el.clientWidth);
    const mq = window.matchMedia(`(resolution: ${window.devicePixelRatio}dppx)`);
    const onDpr = () => setDpr(window.devicePixelRatio || 1);
    mq.addEventListener?.('change', onDpr);
    return () => {
      observer.disconnect();
      mq.removeEventListener?.('change', onDpr);
    };
  }, []);

  useEffect(() => {
    const el = canvas.current;
    const ctx = el?.getContext('2d');
    if (!el || !ctx || width <= 0) return;
    const w = Math.round(width * dpr);
    const h = Math.round(TIMELINE_HEIGHT * dpr);
    if (el.width !== w) el.width = w;
    if (el.height !== h) el.height = h;
    bars.current ??= new TimelineBars();
    drawTimeline(ctx, { width, height: TIMELINE_HEIGHT, dpr, peaks, duration, start, end, position, hover }, bars.current);
  }, [width, dpr, peaks, duration, start, end, position, hover]);

  // Playback: follow the element; stop at the trim end and return to the start.
  const bounds = useRef({ start, end });
  bounds.current = { start, end };
  useEffect(() => {
    if (!media) return;
    let frame = 0;
    const tick = () => {
      const t = media.currentTime;
      if (!media.paused && t >= bounds.current.end) {
        media.pause();
        media.currentTime = bounds.current.start;
        setPosition(bounds.current.start);
      } else setPosition(t);
      if (!media.paused) frame = requestAnimationFrame(tick);
    };
    const onPlay = () => {
      setPlaying(true);
      frame = requestAnimationFrame(tick);
    };
    const onPause = () => {
      setPlaying(false);
      cancelAnimationFrame(frame);
      setPosition(media.currentTime);
    };
    const onSeeked = () => setPosition(media.currentTime);
    media.addEventListener('play', onPlay);
    media.addEventListener('pause', onPause);
    media.addEventListener('seeked', onSeeked);
    media.addEventListener('timeupdate', onSeeked);
    return () => {
      cancelAnimationFrame(frame);
      media.removeEventListener('play', onPlay);
      media.removeEventListener('pause', onPause);
      media.removeEventListener('seeked', onSeeked);
      media.removeEventListener('timeupdate', onSeeked);
    };
  }, [media]);

  const seek = useCallback(
    (t: number) => {
      setPosition(t);
      if (media) media.currentTime = t;
    },
    [media],
  );

  function togglePlay() {
    if (!media) return;
    if (!media.paused) {
      media.pause();
      return;
    }
    const from = playFrom(media.currentTime, start, end);
    if (from !== media.currentTime) media.currentTime = from;
    media.play().catch((e) => console.error('Playback failed:', e));
  }

  const pointerTime = (e: PointerEvent) => {
    const rect = (e.currentTarget as HTMLElement).getBoundingClientRect();
    return timeAtX(e.clientX - rect.left, rect.width, duration);
  };

  function onPointerDown(e: PointerEvent<HTMLCanvasElement>) {
    if (duration <= 0) return;
    const rect = e.currentTarget.getBoundingClientRect();
    const x = e.clientX - rect.left;
    const edge = grabbedEdge(x, xAtTime(start, rect.width, duration), xAtTime(end, rect.width, duration));
    drag.current = edge ? { edge, moved: false } : null;
    if (edge) e.currentTarget.setPointerCapture(e.pointerId);
  }
  function onPointerMove(e: PointerEvent<HTMLCanvasElement>) {
    if (duration <= 0) return;
    const t = pointerTime(e);
    setHover(t);
    if (drag.current) {
      drag.current.moved = true;
      if (drag.current.edge === 'start') onChange(dragStartTo(t, end), end);
      else onChange(start, dragEndTo(t, start, duration));
    } else if (kind === 'video' && media && media.paused) {
      media.currentTime = t; // scrubbing
    }
  }
  function onPointerUp(e: PointerEvent<HTMLCanvasElement>) {
    const wasDrag = drag.current?.moved;
    drag.current = null;
    if (!wasDrag && duration > 0) seek(pointerTime(e));
  }

  const current = hover ?? position;
  return (
    <div className={`trimmer trimmer-${kind}`} data-trimmer={kind}>
      <div className="trimmer-head">
        <button
          type="button"
          className="btn-icon trimmer-play"
          aria-label={playing ? `Pause ${kind}` : `Play trimmed ${kind}`}
          title={playing ? 'Pause' : 'Play trimmed region'}
          disabled={!media}
          onClick={togglePlay}
        >
          <AppIcon name={playing ? 'pause' : 'play'} size={16} />
        </button>
        <span className="trimmer-label">{label}</span>
        <span className="trimmer-time">
          {formatClock(current)} / {formatClock(duration)}
        </span>
        <TrimField label="Start" value={start} lo={0} hi={end - TRIM_STEP} onCommit={(v) => onChange(v, end)} />
        <TrimField label="End" value={end} lo={start + TRIM_STEP} hi={duration} onCommit={(v) => onChange(start, v)} />
        <span className="trimmer-length">Trim: {formatClock(Math.max(0, end - start))}</span>
      </div>
      <canvas
        ref={canvas}
        className="trimmer-canvas"
        style={{ height: TIMELINE_HEIGHT }}
        aria-hidden="true"
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={onPointerUp}
        onPointerLeave={() => setHover(null)}
      />
      <input
        type="range"
        className="trimmer-seek"
        min={0}
        max={duration}
        step={0.1}
        value={Math.min(position, duration)}
        aria-label={`Seek ${kind}`}
        aria-valuetext={`${position.toFixed(1)} seconds`}
        onChange={(e) => seek(Number(e.target.value))}
      />
    </div>
  );
}

/** A seconds field: one decimal, step 0.1, clamped on commit; Up/Down step within the limits. */
function TrimField({ label, value, lo, hi, onCommit }: { label: string; value: number; lo: number; hi: number; onCommit: (v: number) => void }) {
  const [text, setText] = useState<string | null>(null);
  const commit = (typed: string) => {
    setText(null);
    onCommit(clampField(typed, lo, hi));
  };
  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'ArrowUp' || e.key === 'ArrowDown') {
      e.preventDefault();
      setText(null);
      onCommit(stepField(value, e.key === 'ArrowUp' ? 1 : -1, lo, hi));
    } else if (e.key === 'Enter') commit(e.currentTarget.value);
  };
  return (
    <label className="trim-field">
      <span>{label}</span>
      <input
        type="number"
        step={0.1}
        min={lo}
        max={hi}
        value={text ?? value.toFixed(1)}
        onChange={(e) => setText(e.target.value)}
        onBlur={(e) => commit(e.target.value)}
        onKeyDown={onKeyDown}
      />
    </label>
  );
}
