import { describe, expect, it } from 'vitest';
import { mediaInfoShape, normalize } from './records';

describe('normalize', () => {
  it.each([
    ['a full record', { duration: 1.5, width: 2, height: 3, hasAudio: true, hasVideo: false, audioOnly: true, kind: 'audio', storedWidth: 3, storedHeight: 2, rotation: 90 }, { duration: 1.5, width: 2, height: 3, hasAudio: true, hasVideo: false, audioOnly: true, kind: 'audio', storedWidth: 3, storedHeight: 2, rotation: 90 }],
    ['missing fields', { width: 640 }, { duration: 0, width: 640, height: 0, hasAudio: false, hasVideo: false, audioOnly: false, kind: '', storedWidth: 0, storedHeight: 0, rotation: 0 }],
    ['wrong types', { duration: '3', hasAudio: 1 }, { duration: 0, width: 0, height: 0, hasAudio: false, hasVideo: false, audioOnly: false, kind: '', storedWidth: 0, storedHeight: 0, rotation: 0 }],
    ['not an object', 'nope', { duration: 0, width: 0, height: 0, hasAudio: false, hasVideo: false, audioOnly: false, kind: '', storedWidth: 0, storedHeight: 0, rotation: 0 }],
  ])('%s', (_n, raw, expected) => expect(normalize(mediaInfoShape, raw)).toEqual(expected));

  it('drops fields the record does not declare', () => {
    expect(normalize({ a: '' }, { a: 'x', b: 1 })).toEqual({ a: 'x' });
  });

  it.each([
    [null, []],
    [undefined, []],
    [['a'], ['a']],
    ['a', []],
  ])('a list sent as %j becomes %j', (v, expected) => expect(normalize({ list: [] as string[] }, { list: v })).toEqual({ list: expected }));
});
