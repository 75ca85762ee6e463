// Plays the Audio editor's mix before the export, in the page: the video's
// own sound and the music through Web Audio with the same levels and fades,
// the music looped or stopped as the export will, and the ducking
// approximated by following the original's level. The media stream from the
// media route (never decoded whole), so a long song costs no memory here.
import { useEffect, useRef, useState } from 'react';
import { duckedGain, fadeGain, musicEndIn, type SoundMix } from './soundMix';

interface Span {
  start: number;
  end: number;
  duration: number;
}

interface Props {
  videoUrl: string;
  musicUrl: string;
  video: Span;
  music: Span | null;
  mix: SoundMix;
  musicPercent: number;
  /** The output's length in seconds. */
  length: number;
  /** The visible video, played (muted) in step with the sound. */
  picture: HTMLVideoElement | null;
}

// The level over which the original counts as sounding (the export's
// compressor threshold), and the gain changes' time constants (its attack
// and release).
const THRESHOLD = 0.01;
const ATTACK = 0.01;
const RELEASE = 0.4;

interface Running {
  ctx: AudioContext;
  elements: HTMLAudioElement[];
  frame: number;
}

const endOf = (s: Span) => (s.end > 0 ? s.end : s.duration);

export function MixPreview({ videoUrl, musicUrl, video, music, mix, musicPercent, length, picture }: Props) {
  const [playing, setPlaying] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const running = useRef<Running | null>(null);

  const stop = () => {
    const r = running.current;
    running.current = null;
    if (r) {
      cancelAnimationFrame(r.frame);
      for (const el of r.elements) {
        el.pause();
        el.removeAttribute('src');
        el.load();
      }
      void r.ctx.close().catch(() => undefined);
    }
    picture?.pause();
    setPlaying(false);
  };
  // Any change of what is previewed ends the preview; so does leaving.
  // eslint-disable-next-line react-hooks/exhaustive-deps
  useEffect(() => stop, [videoUrl, musicUrl, video.start, video.end, music?.start, music?.end, mix, musicPercent, length]);

  const start = async () => {
    setProblem(null);
    const Ctx = window.AudioContext;
    if (!Ctx) {
      setProblem('This window cannot play a preview of the mix.');
      return;
    }
    const ctx = new Ctx();
    const elements: HTMLAudioElement[] = [];
    const element = (url: string, at: number) => {
      const el = new Audio(url);
      el.preload = 'auto';
      el.currentTime = at;
      elements.push(el);
      return el;
    };
    let analyser: AnalyserNode | null = null;
    if (mix.keepOriginal) {
      const own = ctx.createMediaElementSource(element(videoUrl, video.start));
      const level = ctx.createGain();
      level.gain.value = mix.originalPercent / 100;
      own.connect(level).connect(ctx.destination);
      analyser = ctx.createAnalyser();
      analyser.fftSize = 1024;
      own.connect(analyser);
    }
    let song: HTMLAudioElement | null = null;
    let fade: GainNode | null = null;
    let duck: GainNode | null = null;
    if (musicUrl && music) {
      song = element(musicUrl, music.start);
      const src = ctx.createMediaElementSource(song);
      fade = ctx.createGain();
      duck = ctx.createGain();
      const level = ctx.createGain();
      level.gain.value = musicPercent / 100;
      fade.gain.value = fadeGain(0, mix, musicEndIn(length, music ? endOf(music) - music.start : 0, mix));
      src.connect(fade).connect(duck).connect(level).connect(ctx.destination);
    }
    const r: Running = { ctx, elements, frame: 0 };
    running.current = r;
    setPlaying(true);
    try {
      if (picture) {
        picture.currentTime = video.start;
        await picture.play().catch(() => undefined);
      }
      await Promise.all(elements.map((el) => el.play()));
    } catch (e) {
      console.warn('The mix preview could not start:', e);
      if (running.current === r) stop();
      setProblem('The preview could not start playing.');
      return;
    }
    const began = ctx.currentTime;
    const part = music ? endOf(music) - music.start : 0;
    const musicEnd = musicEndIn(length, part, mix);
    const samples = new Float32Array(1024);
    let ducked = false;
    const tick = () => {
      if (running.current !== r) return;
      const t = ctx.currentTime - began;
      if (t >= length) {
        stop();
        return;
      }
      if (song && music && fade && duck) {
        if (song.currentTime >= endOf(music) - 0.02 && !song.paused) {
          if (mix.fill === 'loop') song.currentTime = music.start;
          else song.pause();
        }
        fade.gain.setTargetAtTime(fadeGain(t, mix, musicEnd), ctx.currentTime, 0.02);
        if (analyser) {
          analyser.getFloatTimeDomainData(samples);
          let peak = 0;
          for (const v of samples) peak = Math.max(peak, Math.abs(v));
          const over = peak > THRESHOLD;
          if (over !== ducked) {
            ducked = over;
            duck.gain.setTargetAtTime(over ? duckedGain(mix.duckingPercent) : 1, ctx.currentTime, over ? ATTACK : RELEASE);
          }
        }
      }
      r.frame = requestAnimationFrame(tick);
    };
    r.frame = requestAnimationFrame(tick);
  };

  const nothing = !mix.keepOriginal && !(musicUrl && music);
  return (
    <div className="mix-preview">
      <button type="button" className="btn-secondary" disabled={nothing || !(length > 0)} onClick={() => (playing ? stop() : void start())}>
        {playing ? 'Stop preview' : 'Preview the mix'}
      </button>
      <span className="editor-hint">Preview: the levels and fades as set, the ducking approximated; the export mixes them exactly.</span>
      {problem && (
        <span className="editor-hint" role="status">
          {problem}
        </span>
      )}
    </div>
  );
}
