import { describe, expect, it } from 'vitest';
import { clampSegment, formatPosition, parsePosition, timeAt } from './segment';

describe('segment times', () => {
  it.each([
    [0, '0:00'],
    [65, '1:05'],
    [3725.5, '1:02:05.5'],
    [10800, '3:00:00'],
    [59.94, '0:59.9'],
  ])('formats %s s as %s', (s, text) => expect(formatPosition(s)).toBe(text));

  it.each([
    ['1:02:05.5', 3725.5],
    ['62:05', 3725],
    ['5:09', 309],
    ['75', 75],
    [' 75.5 ', 75.5],
    ['1:60', null],
    ['1:2:3:4', null],
    ['', null],
    ['abc', null],
    ['-5', null],
  ])('reads %j as %s', (text, s) => expect(parsePosition(text)).toBe(s));

  it('reads what it writes', () => {
    for (const s of [0, 9.5, 65, 3599.9, 3725.5, 10799]) expect(parsePosition(formatPosition(s))).toBe(s);
  });

  it.each([
    // start, length, duration -> part
    [3600, 60, 10800, { start: 3600, length: 60 }],
    [10790, 60, 10800, { start: 10740, length: 60 }],
    [-4, 30, 10800, { start: 0, length: 30 }],
    [100, 900, 10800, { start: 100, length: 600 }],
    [5, 60, 20, { start: 0, length: 20 }],
    [12.345, 0.2, 100, { start: 12.3, length: 1 }],
  ])('keeps %s + %s inside %s s', (start, length, duration, part) => expect(clampSegment(start, length, duration)).toEqual(part));

  it('maps the strip to the sound', () => {
    expect(timeAt(250, 1000, 10800)).toBe(2700);
    expect(timeAt(-10, 1000, 10800)).toBe(0);
    expect(timeAt(1200, 1000, 10800)).toBe(10800);
    expect(timeAt(10, 0, 10800)).toBe(0);
  });
});
