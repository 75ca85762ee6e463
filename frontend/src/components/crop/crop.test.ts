import { describe, expect, it } from 'vitest';
import { CROP_PRESETS, drawRect, fitInside, moveRect, presetCrop, rectToCrop, resizeRect, type CropPreset } from './crop';

const preset = (label: string) => CROP_PRESETS.find((p) => p.label === label) as CropPreset;

describe('presetCrop', () => {
  it('centres 9:16 on 1920x1080 as {656, 0, 608, 1080} with the preset size', () => {
    expect(presetCrop(preset('9:16'), 1920, 1080)).toEqual({ x: 656, y: 0, w: 608, h: 1080, outW: 1080, outH: 1920 });
  });

  // Every preset on portrait, landscape and square sources.
  it.each([
    ['1:1', 1080, 1920, { x: 0, y: 420, w: 1080, h: 1080 }],
    ['1:1', 1920, 1080, { x: 420, y: 0, w: 1080, h: 1080 }],
    ['1:1', 1000, 1000, { x: 0, y: 0, w: 1000, h: 1000 }],
    ['4:5', 1080, 1920, { x: 0, y: 285, w: 1080, h: 1350 }],
    ['4:5', 1920, 1080, { x: 528, y: 0, w: 864, h: 1080 }],
    ['4:5', 1000, 1000, { x: 100, y: 0, w: 800, h: 1000 }],
    ['9:16', 1080, 1920, { x: 0, y: 0, w: 1080, h: 1920 }],
    ['9:16', 1000, 1000, { x: 219, y: 0, w: 563, h: 1000 }],
    ['16:9', 1080, 1920, { x: 0, y: 656, w: 1080, h: 608 }],
    ['16:9', 1920, 1080, { x: 0, y: 0, w: 1920, h: 1080 }],
    ['16:9', 1000, 1000, { x: 0, y: 219, w: 1000, h: 563 }],
    ['16:9 X', 1920, 1080, { x: 0, y: 0, w: 1920, h: 1080 }],
    ['FB Cover', 1920, 1080, { x: 0, y: 175, w: 1920, h: 731 }],
    ['FB Cover', 1080, 1920, { x: 0, y: 755, w: 1080, h: 411 }],
    ['FB Cover', 1000, 1000, { x: 0, y: 310, w: 1000, h: 380 }],
  ])('%s on %ix%i', (label, W, H, box) => {
    const p = preset(label);
    const crop = presetCrop(p, W, H)!;
    expect(crop).toEqual({ ...box, outW: p.outW, outH: p.outH });
    expect(crop.x + crop.w).toBeLessThanOrEqual(W);
    expect(crop.y + crop.h).toBeLessThanOrEqual(H);
  });

  it('gives no crop for a source of zero size', () => {
    expect(presetCrop(preset('1:1'), 0, 1080)).toBeNull();
  });
});

describe('rectToCrop', () => {
  it.each([
    ['scales by source over shown size', { x: 10, y: 20, w: 100, h: 50 }, 1920, 1080, 960, 540, { x: 20, y: 40, w: 200, h: 100 }],
    ['rounds each value', { x: 10.3, y: 0, w: 33.3, h: 33.3 }, 1000, 1000, 300, 300, { x: 34, y: 0, w: 111, h: 111 }],
    ['keeps the far edge inside the source', { x: 0, y: 0, w: 300.4, h: 300 }, 1001, 1000, 300, 300, { x: 0, y: 0, w: 1001, h: 1000 }],
  ])('%s', (_name, rect, W, H, sw, sh, expected) => {
    expect(rectToCrop(rect, W, H, sw, sh)).toEqual(expected);
  });

  it.each([
    ['zero width', { x: 5, y: 5, w: 0, h: 10 }, 100, 100],
    ['zero height', { x: 5, y: 5, w: 10, h: 0 }, 100, 100],
    ['media of zero size', { x: 5, y: 5, w: 10, h: 10 }, 0, 0],
  ])('gives no crop for %s', (_name, rect, sw, sh) => {
    expect(rectToCrop(rect, 1920, 1080, sw, sh)).toBeNull();
  });

  it("keeps a preset's output size", () => {
    expect(rectToCrop({ x: 0, y: 0, w: 50, h: 50 }, 100, 100, 100, 100, preset('1:1'))).toEqual({ x: 0, y: 0, w: 50, h: 50, outW: 1080, outH: 1080 });
  });
});

describe('dragging the rectangle', () => {
  it.each([
    ['inside', { x: 10, y: 10, w: 20, h: 20 }, 5, 5, { x: 15, y: 15, w: 20, h: 20 }],
    ['past the right and bottom', { x: 10, y: 10, w: 20, h: 20 }, 500, 500, { x: 80, y: 80, w: 20, h: 20 }],
    ['past the left and top', { x: 10, y: 10, w: 20, h: 20 }, -50, -50, { x: 0, y: 0, w: 20, h: 20 }],
  ])('moves %s, clamped to the media', (_n, r, dx, dy, expected) => {
    expect(moveRect(r, dx, dy, 100, 100)).toEqual(expected);
  });

  it.each([
    ['se, free', 'se', 60, 40, null, { x: 10, y: 10, w: 50, h: 30 }],
    ['se past the bounds, free', 'se', 500, 500, null, { x: 10, y: 10, w: 90, h: 90 }],
    ['nw across the anchor collapses to zero', 'nw', 90, 90, null, { x: 30, y: 30, w: 0, h: 0 }],
    ['se with 1:1 follows the larger pull', 'se', 60, 20, 1, { x: 10, y: 10, w: 50, h: 50 }],
    ['se with 16:9 stays inside the bounds', 'se', 500, 20, 16 / 9, { x: 10, y: 10, w: 90, h: 90 / (16 / 9) }],
    ['nw with 9:16 is limited by the top', 'nw', 0, -100, 9 / 16, { x: 30 - 30 * (9 / 16), y: 0, w: 30 * (9 / 16), h: 30 }],
  ] as const)('resizes %s', (_n, corner, px, py, ratio, expected) => {
    const r = resizeRect({ x: 10, y: 10, w: 20, h: 20 }, corner, px, py, 100, 100, ratio);
    expect(r.x).toBeCloseTo(expected.x);
    expect(r.y).toBeCloseTo(expected.y);
    expect(r.w).toBeCloseTo(expected.w);
    expect(r.h).toBeCloseTo(expected.h);
    if (ratio && r.h > 0) expect(r.w / r.h).toBeCloseTo(ratio);
  });

  it('draws a free rectangle in any direction, clamped', () => {
    expect(drawRect(80, 80, 20, -30, 100, 100)).toEqual({ x: 20, y: 0, w: 60, h: 80 });
  });

  it('fits media into the area keeping the aspect ratio', () => {
    expect(fitInside(1920, 1080, 960, 960)).toEqual({ w: 960, h: 540 });
    expect(fitInside(1080, 1920, 960, 960)).toEqual({ w: 540, h: 960 });
    expect(fitInside(0, 1080, 960, 960)).toEqual({ w: 0, h: 0 });
  });
});
