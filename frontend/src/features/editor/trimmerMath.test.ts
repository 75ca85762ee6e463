import { describe, expect, it } from 'vitest';
import { barCount, barPeakIndex, clampField, dragEndTo, dragStartTo, grabbedEdge, playFrom, shownEnd, stepField, timeAtX } from './trimmerMath';

describe('bars', () => {
  it.each([
    [0, 0],
    [2, 0],
    [3, 1],
    [920, 306],
    [921, 307],
  ])('a %i px canvas has %i bars', (w, n) => expect(barCount(w)).toBe(n));

  it('spreads 800 peaks over the bars from the first to near the last', () => {
    const bars = barCount(920);
    expect(barPeakIndex(0, bars, 800)).toBe(0);
    expect(barPeakIndex(bars - 1, bars, 800)).toBe(797);
    expect(barPeakIndex(153, bars, 800)).toBe(Math.floor((153 / 306) * 800));
  });
});

describe('dragging the edges', () => {
  it.each([
    ['start inside', 'start', 3.04, 2, 8, 60, 3],
    ['start past the end stops 0.1 s before it', 'start', 9, 2, 8, 60, 7.9],
    ['start before zero', 'start', -4, 2, 8, 60, 0],
    ['end inside', 'end', 20.26, 2, 8, 60, 20.3],
    ['end before the start stops 0.1 s after it', 'end', 1, 2, 8, 60, 2.1],
    ['end past the duration', 'end', 99, 2, 8, 60, 60],
    ['end near a duration off the 0.1 grid', 'end', 9.95, 2, 8, 9.95, 9.95],
    ['start near an end off the 0.1 grid', 'start', 9.9, 2, 9.95, 9.95, 9.85],
  ] as const)('%s', (_n, edge, t, start, end, duration, expected) => {
    expect(edge === 'start' ? dragStartTo(t, end) : dragEndTo(t, start, duration)).toBeCloseTo(expected, 10);
  });

  it.each([
    [0, 1000, 60, 0],
    [500, 1000, 60, 30],
    [-20, 1000, 60, 0],
    [1200, 1000, 60, 60],
    [333, 1000, 10, 3.3],
    [10, 0, 60, 0],
  ])('x %i on a %i px timeline of %i s is %s s', (x, w, d, t) => expect(timeAtX(x, w, d)).toBeCloseTo(t, 10));

  it.each([
    [10, 0, 500, 'start'],
    [16, 0, 500, 'start'],
    [17, 0, 500, null],
    [490, 0, 500, 'end'],
    [5, 0, 10, 'start'],
    [250, 0, 500, null],
  ])('a press at %i with edges at %i and %i grabs %s', (x, sx, ex, edge) => expect(grabbedEdge(x, sx, ex)).toBe(edge));

  it('shows the duration as the end while the end is 0', () => {
    expect(shownEnd(0, 42)).toBe(42);
    expect(shownEnd(12, 42)).toBe(12);
  });
});

describe('the Start and End fields', () => {
  it.each([
    ['3.25', 0, 10, 3.3],
    ['abc', 2, 10, 2],
    ['', 0, 10, 0],
    ['-5', 0, 10, 0],
    ['99', 0, 10, 10],
    [4.04, 0, 10, 4],
  ])('typed %j within [%s, %s] becomes %s', (typed, lo, hi, v) => expect(clampField(typed, lo, hi)).toBeCloseTo(v, 10));

  it.each([
    [1.0, 1, 0, 10, 1.1],
    [1.04, 1, 0, 10, 1.1],
    [1.04, -1, 0, 10, 1.0],
    [0, -1, 0, 10, 0],
    [9.95, 1, 0, 9.95, 9.95],
    [0.3, 1, 0, 10, 0.4],
  ] as const)('Up/Down from %s by %i within [%s, %s] gives %s', (v, dir, lo, hi, expected) => expect(stepField(v, dir, lo, hi)).toBeCloseTo(expected, 10));
});

describe('Play', () => {
  it.each([
    [0, 2, 8, 2],
    [5, 2, 8, 5],
    [7.96, 2, 8, 2],
    [8.5, 2, 8, 2],
  ])('from %s with the trim %s…%s starts at %s', (cur, s, e, from) => expect(playFrom(cur, s, e)).toBe(from));
});
