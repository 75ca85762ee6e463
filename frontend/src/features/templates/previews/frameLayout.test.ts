import { describe, expect, it } from 'vitest';
import { activeWord, barsArea, captionStyle, containBox, edgeGap, fadeAlpha, faceWeight, lineStep, slideStates, titleSize } from './frameLayout';

describe('the renderer’s layout rules on the page', () => {
  it('take the caption styles from the shared table', () => {
    expect(['tiktok', 'reels', 'minimal', 'subtitle', 'unknown'].map((s) => [captionStyle(s).fontSize, faceWeight(captionStyle(s).bold)])).toEqual([
      [64, 600],
      [56, 600],
      [44, 400],
      [38, 400],
      [64, 600],
    ]);
  });

  it('space lines and keep edges as the renderer does', () => {
    // max(4, S / 8) + ceil(line height): 8 + 78 at 64 px, 4 + 30 at 24 px.
    expect([lineStep(64), lineStep(24)]).toEqual([86, 34]);
    expect(edgeGap(1920)).toBe(192);
    expect([titleSize(1080), titleSize(480)]).toEqual([60, 32]);
  });

  it('place the waveform’s bars and cover where the render does', () => {
    // The compile test's graph at 1920x1080: pad to 115,108, area 1690x778.
    expect(barsArea(1920, 1080)).toEqual({ x: 115, y: 108, w: 1690, h: 778 });
    expect(containBox(640, 480, 540, 960, 1080, 1920)).toEqual({ x: 270, y: 757, w: 540, h: 405 });
  });

  it('time the fades, the words and the slides by the render’s clock', () => {
    expect([0, 0.175, 0.35, 3, 5.825].map((t) => Number(fadeAlpha(t, 6).toFixed(6)))).toEqual([0, 0.5, 1, 1, 0.5]);
    // Five words of 8 frames at 30 fps; the last one holds.
    expect([0, 0.26, 0.27, 1.3, 9].map((t) => activeWord(t, 8, 5, 30))).toEqual([0, 0, 1, 4, 4]);
    // Two images of 3 s with a 0.6 s fade: the second enters at 2.4 s.
    const mid = slideStates(2.7, 2, 3, 0.6, 0.15, false);
    expect(mid[0].opacity).toBe(1);
    expect(mid[1].opacity).toBeCloseTo(0.5);
    expect(mid[0].zoom).toBeCloseTo(1.135);
    expect(slideStates(3.5, 2, 3, 0.6, 0.15, false).map((s) => s.opacity)).toEqual([0, 1]);
    const sliding = slideStates(2.7, 2, 3, 0.6, 0, true);
    expect(sliding[0].shift).toBeCloseTo(-0.5);
    expect(sliding[1].shift).toBeCloseTo(0.5);
  });
});
