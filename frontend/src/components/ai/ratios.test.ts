import { describe, expect, it } from 'vitest';
import { pickRatio, ratioLabel, ratioOptions } from './ratios';

describe('Runway ratio labels', () => {
  it.each([
    ['1280:720', '16:9'],
    ['1360:768', '16:9'],
    ['1920:1080', '16:9'],
    ['720:1280', '9:16'],
    ['768:1360', '9:16'],
    ['1080:1920', '9:16'],
    ['1024:1024', '1:1'],
    ['960:960', '1:1'],
    ['1104:832', '4:3'],
    ['1440:1080', '4:3'],
    ['832:1104', '3:4'],
    ['1080:1440', '3:4'],
    ['1808:768', '21:9'],
    ['1584:672', '21:9'],
    // Not a known size: reduced by the greatest common divisor.
    ['1000:500', '2:1'],
    ['640:480', '4:3'],
    ['7:3', '7:3'],
    ['1001:1000', '1001:1000'],
    // Not a pixel ratio: unchanged.
    ['square', 'square'],
    ['0:10', '0:10'],
    ['16:9:1', '16:9:1'],
    ['', ''],
  ])('%s → %s', (ratio, label) => expect(ratioLabel(ratio)).toBe(label));
});

describe('Runway ratio options', () => {
  it.each([
    ['one label, the widest wins', ['1280:720', '1920:1080'], [{ label: '16:9', value: '1920:1080' }]],
    ['the widest wins whatever the order', ['1920:1080', '1360:768', '1280:720'], [{ label: '16:9', value: '1920:1080' }]],
    [
      'labels in first-seen order',
      ['720:1280', '1280:720', '960:960', '1080:1920'],
      [
        { label: '9:16', value: '1080:1920' },
        { label: '16:9', value: '1280:720' },
        { label: '1:1', value: '960:960' },
      ],
    ],
    ['reduced sizes share a label with known ones', ['640:480', '960:720'], [{ label: '4:3', value: '960:720' }]],
    ['empty list', [], []],
  ])('%s', (_name, ratios, options) => expect(ratioOptions(ratios)).toEqual(options));

  it.each([
    ['offered', '1280:720', ['1280:720', '720:1280'], '1280:720'],
    ['not offered: the first', '1920:1080', ['720:1280', '1280:720'], '720:1280'],
    ['nothing offered: the fallback', '1920:1080', [], '1280:720'],
  ])('pick: %s', (_name, chosen, ratios, want) => expect(pickRatio(chosen, ratioOptions(ratios), '1280:720')).toBe(want));
});
