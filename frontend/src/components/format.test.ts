import { describe, expect, it } from 'vitest';
import { extensionOf, fileName, formatClock, formatDuration, formatSpan } from './format';

describe('fileName', () => {
  it.each([
    ['/home/u/clip.mp4', 'clip.mp4'],
    ['C:\\Users\\u\\song.mp3', 'song.mp3'],
    ['mixed/dir\\name.png', 'name.png'],
    ['plain.wav', 'plain.wav'],
    ['/trailing/', '/trailing/'],
    ['', ''],
  ])('%s → %s', (path, name) => expect(fileName(path)).toBe(name));
});

describe('extensionOf', () => {
  it.each([
    ['A.PNG', '.png'],
    ['/x.y/file', ''],
    ['.hidden', ''],
    ['a.tar.gz', '.gz'],
  ])('%s → %s', (name, ext) => expect(extensionOf(name)).toBe(ext));
});

describe('time formats', () => {
  it.each([
    [0, '0:00'],
    [9.9, '0:09'],
    [187.4, '3:07'],
    [3600, '60:00'],
    [-1, '0:00'],
    [Number.NaN, '0:00'],
  ])('drop zone duration %s → %s', (s, text) => expect(formatDuration(s)).toBe(text));

  it.each([
    [65.3, '01:05.3'],
    [9.5, '00:09.5'],
    [0, '00:00.0'],
    [59.96, '01:00.0'],
    [600, '10:00.0'],
    [Number.NaN, '00:00.0'],
  ])('trimmer clock %s → %s', (s, text) => expect(formatClock(s)).toBe(text));

  it.each([
    [4.4, '4 s'],
    [185, '3 min 05 s'],
    [3725, '1 h 02 min'],
  ])('span %s → %s', (s, text) => expect(formatSpan(s)).toBe(text));
});
