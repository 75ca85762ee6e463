// Crop presets and the crop arithmetic of the preview's crop tool. Pure.

export interface CropPreset {
  label: string;
  ratio: number;
  outW: number;
  outH: number;
}

export const CROP_PRESETS: readonly CropPreset[] = [
  { label: '1:1', ratio: 1, outW: 1080, outH: 1080 },
  { label: '4:5', ratio: 4 / 5, outW: 1080, outH: 1350 },
  { label: '9:16', ratio: 9 / 16, outW: 1080, outH: 1920 },
  { label: '16:9', ratio: 16 / 9, outW: 1920, outH: 1080 },
  { label: '16:9 X', ratio: 16 / 9, outW: 1200, outH: 675 },
  { label: 'FB Cover', ratio: 205 / 78, outW: 820, outH: 312 },
];

/** A crop in source pixels, with the preset's output size when one is chosen. */
export interface Crop {
  x: number;
  y: number;
  w: number;
  h: number;
  outW?: number;
  outH?: number;
}

/** A rectangle on screen, in CSS pixels relative to the shown media. */
export interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}

// Rounds to the nearest integer, halves upward (Math.round does exactly that).
const round = Math.round;

/** The centred crop of a preset on a W×H source; null for an empty source. */
export function presetCrop(preset: CropPreset, W: number, H: number): Crop | null {
  if (!(W > 0 && H > 0)) return null;
  let w: number;
  let h: number;
  if (W / H > preset.ratio) {
    h = H;
    w = round(H * preset.ratio);
  } else {
    w = W;
    h = round(W / preset.ratio);
  }
  return { x: round((W - w) / 2), y: round((H - h) / 2), w, h, outW: preset.outW, outH: preset.outH };
}

/** A crop in source pixels drawn on media shown at shownW×shownH. */
export function cropToRect(crop: Crop, W: number, H: number, shownW: number, shownH: number): Rect {
  const sx = shownW / W;
  const sy = shownH / H;
  return { x: crop.x * sx, y: crop.y * sy, w: crop.w * sx, h: crop.h * sy };
}

/**
 * The on-screen rectangle in source pixels (ratios W/shown width and H/shown
 * height, each value rounded); the preset's output size stays. A rectangle of
 * zero width or height, or media of zero size, gives no crop.
 */
export function rectToCrop(rect: Rect, W: number, H: number, shownW: number, shownH: number, preset?: CropPreset | null): Crop | null {
  if (!(shownW > 0 && shownH > 0 && W > 0 && H > 0)) return null;
  const sx = W / shownW;
  const sy = H / shownH;
  const crop: Crop = { x: round(rect.x * sx), y: round(rect.y * sy), w: round(rect.w * sx), h: round(rect.h * sy) };
  if (crop.w <= 0 || crop.h <= 0) return null;
  // Rounding can push the far edge one pixel past the source.
  crop.w = Math.min(crop.w, W - crop.x);
  crop.h = Math.min(crop.h, H - crop.y);
  if (preset) {
    crop.outW = preset.outW;
    crop.outH = preset.outH;
  }
  return crop;
}

const clamp = (v: number, lo: number, hi: number) => Math.min(Math.max(v, lo), hi);

/** Moves a rectangle by (dx, dy), kept inside bounds×boundsH. */
export function moveRect(r: Rect, dx: number, dy: number, boundsW: number, boundsH: number): Rect {
  return { x: clamp(r.x + dx, 0, Math.max(0, boundsW - r.w)), y: clamp(r.y + dy, 0, Math.max(0, boundsH - r.h)), w: r.w, h: r.h };
}

export type Corner = 'nw' | 'ne' | 'sw' | 'se';

/**
 * Resizes a rectangle by dragging one corner to (px, py); the opposite corner
 * stays. With a ratio the rectangle keeps that width/height ratio. The result
 * stays inside the bounds.
 */
export function resizeRect(r: Rect, corner: Corner, px: number, py: number, boundsW: number, boundsH: number, ratio?: number | null): Rect {
  const ax = corner === 'nw' || corner === 'sw' ? r.x + r.w : r.x; // anchor
  const ay = corner === 'nw' || corner === 'ne' ? r.y + r.h : r.y;
  const left = corner === 'nw' || corner === 'sw';
  const up = corner === 'nw' || corner === 'ne';
  const maxW = left ? ax : boundsW - ax;
  const maxH = up ? ay : boundsH - ay;
  let w = clamp(left ? ax - px : px - ax, 0, maxW);
  let h = clamp(up ? ay - py : py - ay, 0, maxH);
  if (ratio && ratio > 0) {
    // The larger of the two pulls; then both shrink to fit the bounds.
    if (w / ratio > h) h = w / ratio;
    else w = h * ratio;
    if (w > maxW) {
      w = maxW;
      h = w / ratio;
    }
    if (h > maxH) {
      h = maxH;
      w = h * ratio;
    }
  }
  return { x: left ? ax - w : ax, y: up ? ay - h : ay, w, h };
}

/** A free rectangle drawn from (x0, y0) to (x1, y1), inside the bounds. */
export function drawRect(x0: number, y0: number, x1: number, y1: number, boundsW: number, boundsH: number): Rect {
  const ax = clamp(x0, 0, boundsW);
  const ay = clamp(y0, 0, boundsH);
  const bx = clamp(x1, 0, boundsW);
  const by = clamp(y1, 0, boundsH);
  return { x: Math.min(ax, bx), y: Math.min(ay, by), w: Math.abs(bx - ax), h: Math.abs(by - ay) };
}

/** The largest size of a W×H medium that fits in areaW×areaH, keeping its aspect ratio. */
export function fitInside(W: number, H: number, areaW: number, areaH: number): { w: number; h: number } {
  if (!(W > 0 && H > 0 && areaW > 0 && areaH > 0)) return { w: 0, h: 0 };
  const scale = Math.min(areaW / W, areaH / H);
  return { w: W * scale, h: H * scale };
}
