import { describe, expect, it } from 'vitest';
import { suggestedFileName } from '../../components/format';
import { editorCodec, emptyEditor, formatLabel } from './editorWork';

describe("an editor's saved work", () => {
  it('round-trips what a later run can use and leaves out what it asks again', () => {
    const d = emptyEditor();
    d.primary = { ...d.primary, path: '/in/beach.jpg', name: 'beach.jpg', url: '/_media/?path=x', width: 1920, height: 1080, ready: true };
    d.audio = { ...d.audio, path: '/in/song.mp3', name: 'song.mp3', start: 1.5, end: 9, duration: 12, peaks: [1, 2], url: 'u', ready: true };
    d.crop = { x: 656, y: 0, w: 608, h: 1080, outW: 1080, outH: 1920 };
    d.preset = '9:16';
    d.volumePercent = 75;
    d.quality = 'fast';
    d.loudness = 'social';
    d.versions = { list: [{ id: 'v0-1', path: '/in/beach.jpg', thumbnail: 'data:x', label: 'Original', prompt: '', created: 1 }], active: 'v0-1' };
    d.error = 'shown once';
    const saved = JSON.parse(JSON.stringify(editorCodec.encode(d)));
    expect(JSON.stringify(saved)).not.toContain('_media');
    const { state, problems } = editorCodec.decode(saved);
    expect(problems).toEqual([]);
    expect(state.primary).toMatchObject({ path: '/in/beach.jpg', name: 'beach.jpg', url: '', ready: false });
    expect(state.audio).toMatchObject({ path: '/in/song.mp3', start: 1.5, end: 9, peaks: [] });
    expect([state.crop, state.preset, state.volumePercent, state.quality, state.loudness, state.error]).toEqual([d.crop, '9:16', 75, 'fast', 'social', null]);
    expect(state.versions.list[0]).toMatchObject({ id: 'v0-1', path: '/in/beach.jpg', thumbnail: '' });
  });

  it('opens what it can of a damaged or newer record and names the rest', () => {
    const { state, problems } = editorCodec.decode({
      primary: { path: 42 },
      audio: { path: '/in/a.wav', start: -3, end: 'x' },
      crop: { x: 1, y: 2, w: 0, h: 4 },
      preset: 'IMAX',
      volumePercent: 900,
      quality: 'ultra',
      loudness: 'social',
      somethingNewer: { deep: true },
    });
    expect(problems).toEqual(['the picture or video', 'the crop', 'the crop preset', 'the volume', 'the quality']);
    expect(state.primary.path).toBe('');
    expect(state.audio).toMatchObject({ path: '/in/a.wav', name: 'a.wav', start: 0, end: 0 });
    expect([state.crop, state.preset, state.volumePercent, state.quality, state.loudness]).toEqual([null, null, 110, 'high', 'social']);
  });

  it.each([
    ['beach.jpg', formatLabel('image', '9:16'), 'beach-9x16.mp4'],
    ['Beach Day.JPG', formatLabel('image', null), 'beach-day.mp4'],
    ['clip.mp4', formatLabel('video', null), 'clip-new-audio.mp4'],
    ['clip.mov', formatLabel('video', 'FB Cover'), 'clip-fb-cover.mp4'],
    ['Été à Nice.png', formatLabel('image', '16:9 X'), 'ete-a-nice-16x9-x.mp4'],
    ['episode 12.mp3', 'audiogram', 'episode-12-audiogram.mp4'],
    ['', '', 'video.mp4'],
    ['###.png', '', 'video.mp4'],
  ])('suggests %j + %j as %j', (input, what, name) => {
    expect(suggestedFileName(input, what)).toBe(name);
  });
});
