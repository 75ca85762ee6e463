// Where the renderer puts things, in pixels of the rendered frame, so that the
// live previews (drawn at the frame's own size and scaled down) lay out text
// and pictures as the MP4 will. The numbers come from the renderer's own
// layout file; the rules below are the renderer's, written for the page.
// Pure, so the rules are tested apart from the DOM.
import layout from '../../../../../src/templates/layout.json';

export const LAYOUT = layout;

export type CaptionStyleName = keyof typeof layout.captionStyles;

export function captionStyle(name: string) {
  return layout.captionStyles[(name in layout.captionStyles ? name : 'tiktok') as CaptionStyleName];
}

/** The CSS weight of the renderer's regular or bold face. */
export function faceWeight(bold: boolean): number {
  return bold ? layout.face.boldWeight : layout.face.regularWeight;
}

/** The distance between baselines of text at `size` pixels. */
export function lineStep(size: number): number {
  return Math.max(layout.text.lineGapMin, Math.trunc(size / layout.text.lineGapDivisor)) + Math.ceil(size * layout.face.lineHeight);
}

/**
 * How far the page's line box puts the text below where the renderer does:
 * the page centres the face's height in the line step, the renderer starts
 * the first line at its ascent.
 */
export function halfLeading(size: number): number {
  return (lineStep(size) - size * (layout.face.ascent + layout.face.descent)) / 2;
}

/** The gap above (top) or below (bottom) a block of text: a tenth of the frame's height. */
export function edgeGap(height: number): number {
  return Math.trunc(height / layout.text.edgeDivisor);
}

/** The text overlay's alpha at `t` of a video of `duration` seconds: 0.35 s fades in and out. */
export function fadeAlpha(t: number, duration: number): number {
  const fade = 0.35;
  const fadeOut = Math.max(0, duration - fade);
  let a = Math.min(1, Math.max(0, t / fade));
  if (t > fadeOut) a = Math.min(a, Math.max(0, 1 - (t - fadeOut) / fade));
  return a;
}

/** The Ken Burns background's zoom at `t`: from 1 to 1.12 over the video. */
export function textOverlayZoom(t: number, duration: number): number {
  return 1 + 0.12 * Math.min(1, Math.max(0, t / Math.max(duration, 1e-6)));
}

/** The caption word shown at `t` (word i from i × wordDuration frames, the last one holds). */
export function activeWord(t: number, wordDuration: number, words: number, fps: number): number {
  if (words <= 0) return -1;
  return Math.min(words - 1, Math.floor((t * fps + 1e-6) / Math.max(1, wordDuration)));
}

export interface SlideState {
  opacity: number;
  /** Horizontal offset in fractions of the frame's width (the "slide" transition). */
  shift: number;
  zoom: number;
}

/**
 * Each image's look at `t`: image k enters at k × (T − X), the cross-fade or
 * slide takes X seconds, and each image zooms from 1 to 1 + Z over its T
 * seconds and holds (the renderer's xfade offsets and zoom).
 */
export function slideStates(t: number, count: number, seconds: number, transition: number, zoom: number, slide: boolean): SlideState[] {
  const out: SlideState[] = [];
  for (let k = 0; k < count; k++) {
    const start = k * (seconds - transition);
    const local = t - start;
    const z = 1 + zoom * Math.min(1, Math.max(0, local / seconds));
    let opacity = 0;
    let shift = 0;
    if (local >= 0) {
      const p = k === 0 ? 1 : Math.min(1, local / transition);
      opacity = slide ? 1 : p;
      shift = slide ? 1 - p : 0;
    }
    // The next image's transition takes this one away.
    if (k + 1 < count) {
      const next = t - (k + 1) * (seconds - transition);
      if (next >= 0) {
        const p = Math.min(1, next / transition);
        if (slide) shift = -p;
        else if (p >= 1) opacity = 0;
      }
    }
    out.push({ opacity, shift, zoom: z });
  }
  return out;
}

export interface Box {
  x: number;
  y: number;
  w: number;
  h: number;
}

/** The waveform's bars area: in from the frame's edges by the layout's fractions. */
export function barsArea(width: number, height: number): Box {
  const w = layout.waveform;
  const x = Math.round(width * w.barsLeft);
  const y = Math.round(height * w.barsTop);
  const bw = Math.max(2, width - x - Math.round(width * w.barsRight)) & ~1;
  const bh = Math.max(2, height - y - Math.round(height * w.barsBottom)) & ~1;
  return { x, y, w: bw, h: bh };
}

/** A picture of `iw`×`ih` fitted inside `bw`×`bh` (no enlargement rule: it scales either way), centred in the frame. */
export function containBox(iw: number, ih: number, bw: number, bh: number, width: number, height: number): Box {
  const s = Math.min(bw / iw, bh / ih);
  const w = Math.round(iw * s);
  const h = Math.round(ih * s);
  return { x: Math.trunc((width - w) / 2), y: Math.trunc((height - h) / 2), w, h };
}

/** The waveform title's size: max(min, H ÷ divisor). */
export function titleSize(height: number): number {
  return Math.max(layout.waveform.titleSizeMin, Math.trunc(height / layout.waveform.titleSizeDivisor));
}
