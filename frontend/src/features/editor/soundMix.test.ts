import { describe, expect, it } from 'vitest';
import { decodeMix, duckedGain, emptyMix, fadeGain, mixedLength, mixFields, musicEndIn } from './soundMix';

const span = (duration: number, start = 0, end = 0) => ({ start, end, duration });

describe('the sound mix', () => {
  it('adds no request field until something is mixed', () => {
    expect(mixFields(emptyMix, true)).toEqual({});
    expect(mixFields({ ...emptyMix, originalPercent: 50, duckingPercent: 30 }, true)).toEqual({});
    expect(mixFields({ ...emptyMix, keepOriginal: true }, false)).toEqual({ keepOriginal: true, originalVolume: 1 });
    expect(mixFields({ ...emptyMix, fadeOut: 2, fill: 'silence' }, true)).toEqual({ fadeOut: 2, musicFill: 'silence' });
  });

  it('gives the output length the backend gives', () => {
    const cases: [string, Parameters<typeof mixedLength>, number][] = [
      ['replacement: the shorter trim', ['video', span(5), span(8), emptyMix], 5],
      ['loop fills the video', ['video', span(5), span(8), { ...emptyMix, fill: 'loop' }], 8],
      ['silence fills the video', ['video', span(5), span(8), { ...emptyMix, fill: 'silence' }], 8],
      ['the original kept', ['video', span(5), span(8, 1, 7), { ...emptyMix, keepOriginal: true }], 6],
      ['the original alone', ['video', null, span(8), { ...emptyMix, keepOriginal: true }], 8],
      ['a picture: the sound', ['image', span(30, 2, 12), undefined, emptyMix], 10],
    ];
    for (const [name, args, want] of cases) expect(mixedLength(...args), name).toBeCloseTo(want);
  });

  it('fades from and to silence where the music starts and ends', () => {
    const m = { ...emptyMix, fadeIn: 2, fadeOut: 1 };
    expect(fadeGain(0, m, 10)).toBe(0);
    expect(fadeGain(1, m, 10)).toBeCloseTo(0.5);
    expect(fadeGain(5, m, 10)).toBe(1);
    expect(fadeGain(9.5, m, 10)).toBeCloseTo(0.5);
    expect(fadeGain(10, m, 10)).toBe(0);
    // Without a loop the music ends at its own length.
    expect(musicEndIn(8, 5, emptyMix)).toBe(5);
    expect(musicEndIn(8, 5, { ...emptyMix, fill: 'loop' })).toBe(8);
    expect(duckedGain(0)).toBe(1);
    expect(20 * Math.log10(duckedGain(80))).toBeLessThan(-8);
  });

  it('reads a saved mix back and names what it cannot read', () => {
    const problems: string[] = [];
    expect(decodeMix(undefined, problems)).toEqual(emptyMix);
    expect(decodeMix({ keepOriginal: true, fadeIn: 2, fill: 'loop', duckingPercent: 500 }, problems)).toEqual({ ...emptyMix, keepOriginal: true, fadeIn: 2, fill: 'loop' });
    expect(problems).toEqual([]);
    expect(decodeMix('loud', problems)).toEqual(emptyMix);
    expect(problems).toEqual(['the sound mix']);
  });
});
