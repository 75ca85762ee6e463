import { useEffect, useRef, useState, type CSSProperties } from 'react';
import type { Props, TemplateId } from '../definitions';
import { countWords, mediaAddress, type Assets } from '../templateMath';
import { barHeight, barValues, fftSizeFor, spokeLength } from './spectrum';
import './Previews.css';

interface PreviewProps {
  props: Props;
  assets: Assets;
}

const str = (v: unknown, fallback = '') => (typeof v === 'string' ? v : fallback);
const num = (v: unknown, fallback: number) => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);

/** The live preview of a template: an approximation drawn by the page itself. */
export function TemplatePreview({ id, props, assets }: PreviewProps & { id: TemplateId }) {
  switch (id) {
    case 'TextOverlay':
      return <TextOverlayPreview props={props} assets={assets} />;
    case 'AnimatedCaption':
      return <CaptionPreview props={props} assets={assets} />;
    case 'KenBurnsSlideshow':
      return <SlideshowPreview props={props} assets={assets} />;
    case 'WaveformVisualizer':
      return <WaveformPreview props={props} assets={assets} />;
  }
}

function TextOverlayPreview({ props, assets }: PreviewProps) {
  const image = mediaAddress(assets.imagePath ?? '');
  const size = Math.max(18, num(props.fontSize, 96) / 3.2);
  const gradient = props.gradient === true;
  const textStyle: CSSProperties = {
    fontSize: `${size}px`,
    fontWeight: Number(str(props.fontWeight, '800')),
    textAlign: str(props.textAlign, 'center') as CSSProperties['textAlign'],
    ...(gradient
      ? { backgroundImage: `linear-gradient(135deg, ${str(props.gradientFrom, '#64ffda')}, ${str(props.gradientTo, '#48b8e0')})`, WebkitBackgroundClip: 'text', backgroundClip: 'text', color: 'transparent' }
      : { color: str(props.textColor, '#ffffff') }),
  };
  const key = `${str(props.text)}|${props.fontSize}|${props.fontWeight}`;
  return (
    <div className="tpl-pv" data-preview="TextOverlay" style={{ background: str(props.backgroundColor, '#0d1117') }}>
      {image && (
        <>
          <img className={props.kenBurns === true ? 'tpl-pv-cover tpl-kenburns' : 'tpl-pv-cover'} src={image} alt="" />
          <div className="tpl-pv-shade" />
        </>
      )}
      <div className="tpl-pv-text">
        <div key={key} className="tpl-pv-headline" style={textStyle}>
          {str(props.text)}
        </div>
      </div>
    </div>
  );
}

function CaptionPreview({ props, assets }: PreviewProps) {
  const words = str(props.caption).trim() ? str(props.caption).trim().split(/\s+/u) : [];
  const [active, setActive] = useState(0);
  const every = Math.max(100, (num(props.wordDuration, 8) / 30) * 1000);
  useEffect(() => {
    setActive(0);
    if (countWords(str(props.caption)) < 2) return;
    const timer = setInterval(() => setActive((a) => (a + 1) % countWords(str(props.caption))), every);
    return () => clearInterval(timer);
  }, [props.caption, every]);
  const style = str(props.style, 'tiktok');
  const video = mediaAddress(assets.videoPath ?? '');
  const audio = mediaAddress(assets.audioPath ?? '');
  const highlight = str(props.highlightColor, '#ffd93d');
  const base = str(props.baseColor, '#ffffff');
  return (
    <div className="tpl-pv" data-preview="AnimatedCaption" style={{ background: str(props.backgroundColor, '#000000') }}>
      {video ? <video className="tpl-pv-cover" src={video} muted loop autoPlay playsInline /> : audio && <audio src={audio} loop autoPlay />}
      <div className={`tpl-pv-caption pos-${str(props.position, 'middle')} style-${style}`}>
        <div className="tpl-pv-words">
          {words.map((w, i) => {
            const on = i === active % Math.max(1, words.length);
            const wordStyle: CSSProperties = on
              ? style === 'tiktok'
                ? { color: base, background: highlight }
                : { color: highlight }
              : { color: base };
            return (
              <span key={`${i}-${w}`} className={on ? 'tpl-word active' : 'tpl-word'} style={wordStyle}>
                {w}
              </span>
            );
          })}
        </div>
      </div>
    </div>
  );
}

function SlideshowPreview({ props, assets }: PreviewProps) {
  const images = Object.keys(assets)
    .filter((k) => /^images\.\d+$/.test(k))
    .sort((a, b) => Number(a.slice(7)) - Number(b.slice(7)))
    .map((k) => mediaAddress(assets[k]))
    .filter(Boolean);
  const per = num(props.secondsPerImage, 3);
  const transition = num(props.transitionDuration, 0.6);
  const zoom = 1 + num(props.zoomAmount, 0.15);
  const slide = props.transitionType === 'slide';
  const [index, setIndex] = useState(0);
  useEffect(() => {
    setIndex(0);
    if (images.length < 2) return;
    const timer = setInterval(() => setIndex((i) => (i + 1) % images.length), per * 1000);
    return () => clearInterval(timer);
  }, [images.length, per]);
  const audio = mediaAddress(assets.audioPath ?? '');
  if (images.length === 0) {
    return (
      <div className="tpl-pv tpl-pv-empty" data-preview="KenBurnsSlideshow" style={{ background: str(props.backgroundColor, '#000000') }}>
        <p>Drop images on the preview to build a slideshow</p>
      </div>
    );
  }
  return (
    <div className="tpl-pv" data-preview="KenBurnsSlideshow" style={{ background: str(props.backgroundColor, '#000000') }}>
      {images.map((src, i) => {
        const on = i === index % images.length;
        const style: CSSProperties = {
          opacity: on ? 1 : 0,
          transform: `${slide && !on ? 'translateX(12%) ' : ''}scale(${on ? zoom : 1})`,
          transition: `opacity ${transition}s ease, transform ${on ? per : transition}s ease`,
        };
        return <img key={`${i}-${src}`} className="tpl-pv-cover" src={src} alt="" style={style} />;
      })}
      {props.vignette === true && <div className="tpl-pv-vignette" />}
      {audio && <audio src={audio} loop autoPlay />}
    </div>
  );
}

function WaveformPreview({ props, assets }: PreviewProps) {
  const audioURL = mediaAddress(assets.audioPath ?? '');
  const cover = mediaAddress(assets.coverImage ?? '');
  const title = str(props.title);
  const barCount = Math.round(num(props.barCount, 64));
  const smoothing = num(props.smoothing, 0.7);
  const amplitude = num(props.amplitude, 2.5);
  const audioRef = useRef<HTMLAudioElement | null>(null);
  const graph = useRef<{ ctx: AudioContext; analyser: AnalyserNode } | null>(null);
  const [values, setValues] = useState<number[]>([]);

  useEffect(() => {
    const el = audioRef.current;
    if (!el || !audioURL) return;
    let frame = 0;
    const start = () => {
      if (!graph.current) {
        const ctx = new AudioContext();
        const source = ctx.createMediaElementSource(el);
        const analyser = ctx.createAnalyser();
        source.connect(analyser);
        analyser.connect(ctx.destination);
        graph.current = { ctx, analyser };
      }
      void graph.current.ctx.resume();
    };
    el.addEventListener('play', start);
    const tick = () => {
      const g = graph.current;
      if (g) {
        g.analyser.fftSize = fftSizeFor(barCount);
        g.analyser.smoothingTimeConstant = smoothing;
        const bins = new Uint8Array(g.analyser.frequencyBinCount);
        g.analyser.getByteFrequencyData(bins);
        setValues(barValues(bins, barCount));
      }
      frame = requestAnimationFrame(tick);
    };
    frame = requestAnimationFrame(tick);
    return () => {
      el.removeEventListener('play', start);
      cancelAnimationFrame(frame);
    };
  }, [audioURL, barCount, smoothing]);

  useEffect(
    () => () => {
      void graph.current?.ctx.close();
      graph.current = null;
    },
    [audioURL],
  );

  const bg = str(props.backgroundColor, '#0d1117');
  const primary = str(props.primaryColor, '#64ffda');
  const secondary = str(props.secondaryColor, '#48b8e0');
  if (!audioURL) {
    return (
      <div className="tpl-pv tpl-pv-empty" data-preview="WaveformVisualizer" style={{ background: bg }}>
        <p>{title || 'Drop an audio file on the preview'}</p>
      </div>
    );
  }
  const shown = (values.length ? values : new Array(barCount).fill(0.025)).slice(0, 128);
  return (
    <div className="tpl-pv" data-preview="WaveformVisualizer" style={{ background: bg }}>
      {props.mode === 'circle' ? (
        <div className="tpl-pv-circle">
          {cover && <img className="tpl-pv-circle-cover" src={cover} alt="" />}
          {shown.map((v, i) => (
            <span
              key={i}
              className="tpl-pv-spoke"
              style={{ height: `${spokeLength(v, amplitude)}%`, background: primary, transform: `rotate(${(i / shown.length) * 360}deg)` }}
            />
          ))}
        </div>
      ) : (
        <div className="tpl-pv-bars">
          {shown.map((v, i) => (
            <span key={i} className="tpl-pv-bar" style={{ height: `${barHeight(v, amplitude)}%`, background: `linear-gradient(to top, ${primary}, ${secondary})` }} />
          ))}
        </div>
      )}
      {title && <div className="tpl-pv-title">{title}</div>}
      <audio ref={audioRef} className="tpl-pv-player" src={audioURL} controls loop />
    </div>
  );
}
