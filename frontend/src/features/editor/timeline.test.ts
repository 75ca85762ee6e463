import { describe, expect, it } from 'vitest';
import { barRuns } from './timeline';

// The per-bar rule the runs must reproduce: by the bar's centre 3k + 1.
function colourOf(k: number, startX: number, endX: number, posX: number) {
  const c = 3 * k + 1;
  if (c < startX || c > endX) return 'outside';
  return c <= posX ? 'played' : 'unplayed';
}

describe('barRuns', () => {
  it.each([
    [900, 0, 900, 0],
    [900, 0, 900, 900],
    [900, 100, 400, 250],
    [900, 100.5, 399.9, 100.2],
    [900, 1, 4, 2],
    [901, 450, 451, 450.5],
    [900, 300, 300, 300],
    [899, 0, 899, 1000],
    [10, 2, 8, 5],
  ])('on %i px with edges %s…%s and the position at %s, every bar has its colour', (width, startX, endX, posX) => {
    const { count, kStart, kPos, kEnd } = barRuns(width, startX, endX, posX);
    for (let k = 0; k < count; k++) {
      const run = k < kStart || k >= kEnd ? 'outside' : k < kPos ? 'played' : 'unplayed';
      expect(run, `bar ${k}`).toBe(colourOf(k, startX, endX, posX));
    }
  });
});
