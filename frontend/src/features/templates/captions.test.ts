import { describe, expect, it } from 'vitest';
import type { Caption } from '../../bridge/records';
import { captionClock, lineAt, mergeWithNext, setWordText, shiftLine, shiftWord, splitBefore } from './captions';

const w = (text: string, start: number, end: number) => ({ text, start, end, probability: 1 });
const lines: Caption[] = [
  { start: 0.5, end: 1.5, words: [w('Hello', 0.5, 0.9), w('there', 1.0, 1.5)] },
  { start: 2.0, end: 3.0, words: [w('general', 2.0, 2.5), w('kenobi', 2.6, 3.0)] },
];

describe('caption edits', () => {
  it('fixes, removes and keeps words', () => {
    expect(setWordText(lines, 0, 1, ' friend ')[0].words.map((x) => x.text)).toEqual(['Hello', 'friend']);
    const removed = setWordText(lines, 0, 0, '');
    expect(removed[0]).toEqual({ start: 1.0, end: 1.5, words: [w('there', 1.0, 1.5)] });
    expect(setWordText(setWordText(lines, 0, 0, ''), 0, 0, '')).toHaveLength(1);
    expect(lines[0].words[0].text).toBe('Hello');
  });

  it('merges and splits lines with spans that cover their words', () => {
    const merged = mergeWithNext(lines, 0);
    expect(merged).toHaveLength(1);
    expect(merged[0].start).toBe(0.5);
    expect(merged[0].end).toBe(3.0);
    expect(splitBefore(merged, 0, 2)).toEqual(lines);
    expect(mergeWithNext(lines, 1)).toBe(lines);
    expect(splitBefore(lines, 0, 0)).toBe(lines);
  });

  it('shifts a line or a word in time, never before zero', () => {
    const later = shiftLine(lines, 1, 0.25);
    expect(later[1]).toEqual({ start: 2.25, end: 3.25, words: [w('general', 2.25, 2.75), w('kenobi', 2.85, 3.25)] });
    expect(shiftLine(lines, 0, -5)[0].start).toBe(0);
    expect(shiftLine(lines, 0, -5)[0].words[1].start).toBe(0.5);
    const swapped = shiftWord(lines, 0, 0, 0.7);
    expect(swapped[0].words.map((x) => x.text)).toEqual(['there', 'Hello']);
    expect(swapped[0].end).toBe(1.6);
  });

  it('finds the line being said and formats times', () => {
    expect(lineAt(lines, 0.7)).toBe(0);
    expect(lineAt(lines, 1.7)).toBe(-1);
    expect(lineAt(lines, 2.9)).toBe(1);
    expect(captionClock(63.256)).toBe('1:03.26');
    expect(captionClock(-1)).toBe('0:00.00');
  });
});
