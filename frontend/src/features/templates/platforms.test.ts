import { describe, expect, it } from 'vitest';
import { lengthWarnings, orderedPlatforms, platformById, safeInsets, spokenSeconds } from './platforms';

describe('the platform table', () => {
  it('gives the safe zone in the pixels the renderer uses', () => {
    // The renderer's own figures for TikTok at 1080 x 1920 (formats_test.cpp).
    expect(safeInsets(platformById('tiktok')!)).toEqual({ top: 154, bottom: 384, left: 65, right: 141 });
    expect(safeInsets(platformById('x')!)).toEqual({ top: 0, bottom: 58, left: 0, right: 0 });
  });

  it('words the length limits as the renderer does', () => {
    expect([45, 60, 140, 180, 43200].map(spokenSeconds)).toEqual(['45 s', '1 min', '2 min 20 s', '3 min', '12 h']);
    expect(lengthWarnings(['tiktok', 'stories', 'x'], 150)).toEqual([
      'The video lasts 2 min 30 s, longer than Stories allows (1 min) — shorten it before posting it there',
      'The video lasts 2 min 30 s, longer than X allows (2 min 20 s) — shorten it before posting it there',
    ]);
    expect(lengthWarnings(['tiktok'], 600)).toEqual([]);
  });

  it('keeps ticked platforms in the table order and drops unknown ones', () => {
    expect(orderedPlatforms(['x', 'myspace', 'tiktok'])).toEqual(['tiktok', 'x']);
  });
});
