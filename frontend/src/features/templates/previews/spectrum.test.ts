// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { barHeight, barValues, fftSizeFor, spokeLength } from './spectrum';

describe('the waveform preview', () => {
  it.each([
    [16, 32],
    [64, 128],
    [72, 256],
    [256, 512],
  ])('%i bars use a window of %i', (bars, size) => expect(fftSizeFor(bars)).toBe(size));

  it('takes every (bins ÷ bars)-th bin, at least 0.025', () => {
    const bins = Uint8Array.from([255, 1, 0, 3, 51, 5, 0, 7]);
    expect(barValues(bins, 4)).toEqual([1, 0.025, 0.2, 0.025]);
  });

  it('caps bar heights at 100% and spokes at 52%', () => {
    expect(barHeight(0.025, 2.5)).toBeCloseTo(9.6875);
    expect(barHeight(1, 6)).toBe(100);
    expect(spokeLength(1, 6)).toBe(52);
    expect(spokeLength(0.1, 1)).toBeCloseTo(13.2);
  });
});
