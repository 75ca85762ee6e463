import { useCallback, useEffect, useRef, useState } from 'react';

/**
 * The preview's clock. `at` is the playhead (the exact frame's time); while
 * `playing`, the live preview's time `t` runs from the playhead and loops over
 * the video, and when paused it is the playhead. Moving the playhead pauses.
 */
export function usePlayhead(duration: number) {
  const [at, setAtState] = useState(0);
  const [playing, setPlaying] = useState(true);
  const [t, setT] = useState(0);
  const origin = useRef({ wall: 0, from: 0 });

  const last = Math.max(0, duration);
  useEffect(() => {
    setAtState((a) => Math.min(a, last));
  }, [last]);

  useEffect(() => {
    if (!playing || typeof requestAnimationFrame === 'undefined') {
      setT(at);
      return;
    }
    origin.current = { wall: performance.now(), from: at };
    let frame = 0;
    const tick = () => {
      const elapsed = (performance.now() - origin.current.wall) / 1000;
      setT(last > 0 ? (origin.current.from + elapsed) % last : 0);
      frame = requestAnimationFrame(tick);
    };
    frame = requestAnimationFrame(tick);
    return () => cancelAnimationFrame(frame);
  }, [playing, at, last]);

  const setAt = useCallback((value: number) => {
    setPlaying(false);
    setAtState(value);
  }, []);
  const toggle = useCallback(() => setPlaying((p) => !p), []);
  return { t: playing ? t : at, at, playing, setAt, toggle };
}
