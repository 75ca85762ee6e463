import { useCallback, useEffect, useLayoutEffect, useRef, useState, type CSSProperties, type ReactNode } from 'react';
import { FPS, type Props, type TemplateId } from '../definitions';
import { mediaAddress } from '../../../bridge/media';
import type { Assets } from '../templateMath';
import { activeWord, barsArea, captionStyle, containBox, edgeGap, fadeAlpha, faceWeight, halfLeading, LAYOUT, lineStep, slideStates, textOverlayZoom, titleSize } from './frameLayout';
import { barHeight, barValues, fftSizeFor, spokeLength } from './spectrum';
import './Previews.css';

interface PreviewProps {
  props: Props;
  assets: Assets;
  /** The rendered frame's size in pixels. */
  width: number;
  height: number;
  /** Seconds into the video the preview shows. */
  t: number;
  duration: number;
  /** A platform's safe zone in pixels of the frame: text keeps inside it, as the renderer keeps it. */
  safe?: SafeInsets;
}

export interface SafeInsets {
  top: number;
  bottom: number;
  left: number;
  right: number;
}
const NO_INSETS: SafeInsets = { top: 0, bottom: 0, left: 0, right: 0 };

/** The text margins: the layout's margin, or the safe zone's inset where that is more. */
function margins(safe: SafeInsets = NO_INSETS) {
  return { left: Math.max(LAYOUT.text.margin, safe.left), right: Math.max(LAYOUT.text.margin, safe.right) };
}

const str = (v: unknown, fallback = '') => (typeof v === 'string' ? v : fallback);
const num = (v: unknown, fallback: number) => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);

/** What the live preview of a template cannot show as the render will; null when it matches. */
export function previewLimits(id: TemplateId, props: Props): string | null {
  if (id === 'WaveformVisualizer')
    return props.mode === 'circle'
      ? 'The live circle follows the playing sound; the render draws the sound’s stereo shape instead. The exact frame shows it.'
      : 'The live bars follow the playing sound; the render measures the file itself, so bar heights differ; the exact frame shows them.';
  if (id === 'KenBurnsSlideshow') return 'Encoding softens fine detail a little; the exact frame shows it.';
  return null;
}

/**
 * The live preview of a template: drawn by the page at the rendered frame's
 * own size (the renderer's faces, sizes, margins and placement) and scaled
 * down to the player, so portrait formats look portrait and text wraps where
 * the render wraps it.
 */
export function TemplatePreview({ id, ...rest }: PreviewProps & { id: TemplateId }) {
  const outer = useRef<HTMLDivElement | null>(null);
  const [scale, setScale] = useState(0);
  const [audio, setAudio] = useState<HTMLAudioElement | null>(null);
  useLayoutEffect(() => {
    const el = outer.current;
    if (!el) return;
    const measure = () => setScale(el.clientWidth / rest.width);
    measure();
    if (typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, [rest.width]);
  let body: ReactNode;
  switch (id) {
    case 'TextOverlay':
      body = <TextOverlayPreview {...rest} />;
      break;
    case 'AnimatedCaption':
      body = <CaptionPreview {...rest} />;
      break;
    case 'KenBurnsSlideshow':
      body = <SlideshowPreview {...rest} />;
      break;
    case 'WaveformVisualizer':
      body = <WaveformPreview {...rest} audio={audio} />;
      break;
  }
  return (
    <div ref={outer} className="tpl-pv-outer">
      <div className="tpl-pv" data-preview={id} style={{ width: rest.width, height: rest.height, transform: `scale(${scale})` }}>
        {body}
      </div>
      {id === 'WaveformVisualizer' && <WaveformPlayer {...rest} onElement={setAudio} />}
    </div>
  );
}

/**
 * A block of text placed as the renderer places it: a tenth (or the safe
 * zone's inset, where more) from the top or bottom edge, or centred between
 * the safe zone's edges.
 */
function textBlock(position: string, height: number, size: number, safe: SafeInsets = NO_INSETS): CSSProperties {
  const shift = -halfLeading(size);
  const gap = edgeGap(height);
  const justify = position === 'top' ? 'flex-start' : position === 'bottom' ? 'flex-end' : 'center';
  return {
    justifyContent: justify,
    paddingTop: position === 'top' ? Math.max(gap, safe.top) : position === 'middle' ? safe.top : 0,
    paddingBottom: position === 'bottom' ? Math.max(gap, safe.bottom) : position === 'middle' ? safe.bottom : 0,
    transform: `translateY(${shift}px)`,
  };
}

function TextOverlayPreview({ props, assets, width, height, t, duration, safe }: PreviewProps) {
  const image = mediaAddress(assets.imagePath ?? '');
  const size = Math.trunc(num(props.fontSize, 96));
  const gradient = props.gradient === true;
  const margin = margins(safe);
  const textStyle: CSSProperties = {
    fontSize: size,
    lineHeight: `${lineStep(size)}px`,
    fontWeight: faceWeight(str(props.fontWeight, '800') !== '400'),
    textAlign: str(props.textAlign, 'center') as CSSProperties['textAlign'],
    padding: `0 ${margin.right}px 0 ${margin.left}px`,
    opacity: fadeAlpha(t, duration),
    // The renderer's gradient runs across the whole frame, left to right.
    ...(gradient
      ? { backgroundImage: `linear-gradient(to right, ${str(props.gradientFrom, '#64ffda')}, ${str(props.gradientTo, '#48b8e0')})`, WebkitBackgroundClip: 'text', backgroundClip: 'text', color: 'transparent' }
      : { color: str(props.textColor, '#ffffff') }),
  };
  const zoom = props.kenBurns === false ? 1 : textOverlayZoom(t, duration);
  return (
    <div className="tpl-pv-fill" style={{ background: str(props.backgroundColor, '#0d1117') }}>
      {image && <img className="tpl-pv-cover" data-box="picture" src={image} alt="" style={{ transform: `scale(${zoom})` }} />}
      <div className="tpl-pv-block" style={textBlock('middle', height, size, safe)}>
        <div className="tpl-pv-headline" data-box="text" style={{ ...textStyle, width }}>
          {str(props.text)}
        </div>
      </div>
    </div>
  );
}

function CaptionPreview({ props, assets, width, height, t, safe }: PreviewProps) {
  const words = str(props.caption).trim() ? str(props.caption).trim().split(/\s+/u) : [];
  const styleName = str(props.style, 'tiktok');
  const style = captionStyle(styleName);
  const active = activeWord(t, num(props.wordDuration, 8), words.length, FPS);
  const video = mediaAddress(assets.videoPath ?? '');
  const highlight = str(props.highlightColor, '#ffd93d');
  const base = str(props.baseColor, '#ffffff');
  const size = style.fontSize;
  const c = LAYOUT.caption;
  const boxInset = Math.trunc(width / c.boxInsetDivisor);
  const edges = margins(safe);
  return (
    <div className="tpl-pv-fill" style={{ background: str(props.backgroundColor, '#000000') }}>
      {video && <video className="tpl-pv-cover" data-box="picture" src={video} muted loop autoPlay playsInline />}
      <div className="tpl-pv-block" style={textBlock(str(props.position, 'middle'), height, size, safe)}>
        <div className="tpl-pv-caption-row">
          <div
            className="tpl-pv-words"
            data-box="text"
            style={{
              fontSize: size,
              lineHeight: `${lineStep(size)}px`,
              fontWeight: faceWeight(style.bold),
              // Lines wrap inside the margins; the subtitle box spans from a
              // twentieth of the width on each side, whatever the margins.
              width: width - edges.left - edges.right,
              // The box reaches past the lines by boxPad above and below; the
              // lines stay where they would be without it.
              padding: style.box ? `${c.boxPad}px 0` : 0,
              margin: `${style.box ? -c.boxPad : 0}px ${edges.right}px ${style.box ? -c.boxPad : 0}px ${edges.left}px`,
            }}
          >
            {style.box && (
              <div
                className="tpl-pv-box"
                style={{
                  left: Math.max(boxInset, safe?.left ?? 0) - edges.left,
                  right: Math.max(boxInset, safe?.right ?? 0) - edges.right,
                  background: `rgba(0, 0, 0, ${c.boxAlpha / 255})`,
                }}
              />
            )}
            {words.map((w, i) => {
              const on = i === active;
              const wordStyle: CSSProperties = on
                ? styleName === 'tiktok'
                  ? { color: c.highlightText, background: highlight, padding: `${c.highlightPadY}px ${c.highlightPadX}px`, margin: `0 -${c.highlightPadX}px` }
                  : { color: highlight }
                : { color: base };
              return (
                <span key={`${i}-${w}`}>
                  <span className={on ? 'tpl-word active' : 'tpl-word'} style={wordStyle}>
                    {w}
                  </span>
                  {i + 1 < words.length ? ' ' : ''}
                </span>
              );
            })}
          </div>
        </div>
      </div>
    </div>
  );
}

/** The natural size of a picture once it has loaded. */
function useNaturalSize(src: string): [number, number] | null {
  const [size, setSize] = useState<[number, number] | null>(null);
  useEffect(() => {
    setSize(null);
    if (!src) return;
    const img = new Image();
    img.onload = () => setSize([img.naturalWidth, img.naturalHeight]);
    img.src = src;
    return () => {
      img.onload = null;
    };
  }, [src]);
  return size;
}

function SlideshowPreview({ props, assets, t }: PreviewProps) {
  const images = Object.keys(assets)
    .filter((k) => /^images\.\d+$/.test(k))
    .sort((a, b) => Number(a.slice(7)) - Number(b.slice(7)))
    .map((k) => mediaAddress(assets[k]))
    .filter(Boolean);
  const bg = str(props.backgroundColor, '#000000');
  if (images.length === 0) {
    return (
      <div className="tpl-pv-fill tpl-pv-empty" style={{ background: bg }}>
        <p>Drop images on the preview to build a slideshow</p>
      </div>
    );
  }
  const states = slideStates(t, images.length, num(props.secondsPerImage, 3), num(props.transitionDuration, 0.6), num(props.zoomAmount, 0.15), props.transitionType === 'slide');
  return (
    <div className="tpl-pv-fill" style={{ background: bg }}>
      {images.map((src, i) => (
        // Each picture fits inside the frame on the background colour (the
        // renderer letterboxes), then zooms about the frame's centre.
        <div key={`${i}-${src}`} className="tpl-pv-slide" style={{ opacity: states[i].opacity, transform: `translateX(${states[i].shift * 100}%)`, background: bg }}>
          <img className="tpl-pv-contain" data-box="picture" src={src} alt="" style={{ transform: `scale(${states[i].zoom})` }} />
        </div>
      ))}
      {props.vignette !== false && <div className="tpl-pv-vignette" />}
    </div>
  );
}

/** The level of each bar, from the playing audio (Web Audio's analyser); empty while nothing plays. */
function useSpectrum(audio: HTMLAudioElement | null, barCount: number, smoothing: number): number[] {
  const graph = useRef<{ ctx: AudioContext; analyser: AnalyserNode; el: HTMLAudioElement } | null>(null);
  const [values, setValues] = useState<number[]>([]);
  useEffect(() => {
    const el = audio;
    if (!el || typeof AudioContext === 'undefined') return;
    let frame = 0;
    const start = () => {
      if (!graph.current || graph.current.el !== el) {
        const ctx = new AudioContext();
        const source = ctx.createMediaElementSource(el);
        const analyser = ctx.createAnalyser();
        source.connect(analyser);
        analyser.connect(ctx.destination);
        graph.current = { ctx, analyser, el };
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
  }, [audio, barCount, smoothing]);
  useEffect(
    () => () => {
      void graph.current?.ctx.close();
      graph.current = null;
    },
    [audio],
  );
  return values;
}

/**
 * The waveform's audio player. It lives outside the scaled frame, so its
 * controls stay full size over the strip the render leaves empty; the frame
 * reads the levels of what it plays.
 */
function WaveformPlayer({ props, assets, onElement }: PreviewProps & { onElement: (el: HTMLAudioElement | null) => void }) {
  const url = mediaAddress(assets.audioPath ?? '');
  // A part of a long sound: the player plays that part, over and over.
  const start = num(props.segmentStart, 0);
  const length = num(props.segmentLength, 0);
  const element = useRef<HTMLAudioElement | null>(null);
  const ref = useCallback(
    (el: HTMLAudioElement | null) => {
      element.current = el;
      onElement(el);
    },
    [onElement],
  );
  useEffect(() => {
    if (element.current && length > 0) element.current.currentTime = start;
  }, [start, length]);
  const keepInPart = (el: HTMLAudioElement) => {
    if (length > 0 && (el.currentTime < start - 0.5 || el.currentTime >= start + length)) el.currentTime = start;
  };
  if (!url) return null;
  return (
    <audio
      ref={ref}
      className="tpl-pv-player"
      src={url}
      controls
      loop
      onLoadedMetadata={(e) => keepInPart(e.currentTarget)}
      onTimeUpdate={(e) => keepInPart(e.currentTarget)}
    />
  );
}

function WaveformPreview({ props, assets, width, height, audio, safe }: PreviewProps & { audio: HTMLAudioElement | null }) {
  const audioURL = mediaAddress(assets.audioPath ?? '');
  const cover = mediaAddress(assets.coverImage ?? '');
  const coverSize = useNaturalSize(cover);
  const title = str(props.title);
  const barCount = Math.round(num(props.barCount, 64));
  const amplitude = num(props.amplitude, 2.5);
  const values = useSpectrum(audio, barCount, num(props.smoothing, 0.7));
  const bg = str(props.backgroundColor, '#0d1117');
  const primary = str(props.primaryColor, '#64ffda');
  const secondary = str(props.secondaryColor, '#48b8e0');
  const w = LAYOUT.waveform;
  const coverBox = coverSize ? containBox(coverSize[0], coverSize[1], Math.trunc(width * w.coverScale), Math.trunc(height * w.coverScale), width, height) : null;
  const area = barsArea(width, height);
  const shown = values.length ? values : new Array<number>(barCount).fill(0.025);
  const pitch = area.w / barCount;
  const tSize = titleSize(height);
  return (
    <div className="tpl-pv-fill" style={{ background: bg }}>
      {coverBox && <img className="tpl-pv-abs" data-box="picture" src={cover} alt="" style={{ left: coverBox.x, top: coverBox.y, width: coverBox.w, height: coverBox.h }} />}
      {!audioURL && !title && (
        <div className="tpl-pv-fill tpl-pv-empty">
          <p style={{ fontSize: Math.max(24, Math.trunc(height / 30)) }}>Drop an audio file on the preview</p>
        </div>
      )}
      {audioURL && props.mode === 'circle' && (
        <div className="tpl-pv-circle" style={{ left: width / 2, top: height / 2, width: Math.min(width, height) * 0.4, height: Math.min(width, height) * 0.4, opacity: w.visualOpacity }}>
          {shown.slice(0, 128).map((v, i, all) => (
            <span key={i} className="tpl-pv-spoke" style={{ height: `${spokeLength(v, amplitude)}%`, background: primary, transform: `rotate(${(i / all.length) * 360}deg)` }} />
          ))}
        </div>
      )}
      {audioURL && props.mode !== 'circle' && (
        <div className="tpl-pv-bars" style={{ left: area.x, top: area.y, width: area.w, height: area.h, opacity: w.visualOpacity }}>
          {shown.map((v, i) => (
            <span
              key={i}
              className="tpl-pv-bar"
              style={{
                left: i * pitch,
                width: pitch * (1 - w.barGap),
                height: `${barHeight(v, amplitude)}%`,
                // One gradient over the whole area, as the render's: the primary colour at the foot.
                backgroundImage: `linear-gradient(to top, ${primary}, ${secondary})`,
                backgroundSize: `100% ${area.h}px`,
                backgroundPosition: 'bottom',
              }}
            />
          ))}
        </div>
      )}
      {title && (
        <div className="tpl-pv-block" style={textBlock('top', height, tSize, safe)}>
          <div className="tpl-pv-headline" data-box="text" style={{ fontSize: tSize, lineHeight: `${lineStep(tSize)}px`, fontWeight: faceWeight(true), color: primary, textAlign: 'center', padding: `0 ${margins(safe).right}px 0 ${margins(safe).left}px`, width }}>
            {title}
          </div>
        </div>
      )}
    </div>
  );
}
