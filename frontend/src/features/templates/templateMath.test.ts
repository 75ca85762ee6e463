import { describe, expect, it } from 'vitest';
import { templateById, TEMPLATES, type Props } from './definitions';
import {
  assignDrop,
  batchRenders,
  buildRequest,
  countWords,
  derivedDuration,
  dropOverlayText,
  durationInFrames,
  fieldLabel,
  fieldStep,
  mediaKindOf,
  optionLabel,
  pickerColor,
  propsToSend,
  removeListEntry,
  TEMPLATE_PRESETS,
  renderFileName,
  type Assets,
} from './templateMath';
import { initialState } from './useTemplateState';

describe('template durations', () => {
  it.each([
    ['5 words at 8 frames per word', 'AnimatedCaption', { caption: 'one two three four five', wordDuration: 8 }, 70 / 30, 70],
    ['2 words give the 2 s minimum', 'AnimatedCaption', { caption: 'one two', wordDuration: 8 }, 2, 60],
    ['white space runs and ends are no words', 'AnimatedCaption', { caption: '  one\n\t two   ', wordDuration: 30 }, 3, 90],
    ['a slideshow without images counts as one image', 'KenBurnsSlideshow', { images: [], secondsPerImage: 3, transitionDuration: 0.6 }, 3, 90],
    ['three images at 3 s with 0.6 s transitions', 'KenBurnsSlideshow', { images: ['/a.png', '/b.png', '/c.png'], secondsPerImage: 3, transitionDuration: 0.6 }, 7.8, 234],
    ['empty entries are not images', 'KenBurnsSlideshow', { images: ['/a.png', '', '/c.png'], secondsPerImage: 1, transitionDuration: 0.5 }, 2, 60],
  ] as const)('%s', (_name, id, props, seconds, frames) => {
    const d = derivedDuration(id, props as Props);
    expect(d).toBeCloseTo(seconds, 9);
    expect(durationInFrames(d!)).toBe(frames);
  });

  it('fits a slideshow to its 45 s song only when asked, and only with a song', () => {
    const three = { images: ['/a.png', '/b.png', '/c.png'], secondsPerImage: 3, transitionDuration: 0.6, audioPath: '/song.mp3' };
    expect(derivedDuration('KenBurnsSlideshow', { ...three, fitToSong: 'pictures' }, 45)).toBe(45);
    expect(derivedDuration('KenBurnsSlideshow', { ...three, fitToSong: 'song' }, 45)).toBeCloseTo(7.8, 9);
    expect(derivedDuration('KenBurnsSlideshow', { ...three, fitToSong: 'off' }, 45)).toBeCloseTo(7.8, 9);
    expect(derivedDuration('KenBurnsSlideshow', { ...three, audioPath: '', fitToSong: 'pictures' }, 45)).toBeCloseTo(7.8, 9);
  });

  it('gives no derived duration for the two fixed templates, and at least 30 frames', () => {
    expect(derivedDuration('TextOverlay', {})).toBeNull();
    expect(derivedDuration('WaveformVisualizer', {})).toBeNull();
    expect(durationInFrames(0.5)).toBe(30);
    expect(durationInFrames(5)).toBe(150);
  });

  it('starts each template at its duration and preset', () => {
    expect(TEMPLATES.map((t) => [t.id, initialState(t.id).preset, Number(initialState(t.id).duration.toFixed(2))])).toEqual([
      ['TextOverlay', '1:1', 5],
      ['AnimatedCaption', '9:16', 2.33],
      ['KenBurnsSlideshow', '1:1', 3],
      ['WaveformVisualizer', '1:1', 6],
    ]);
    expect(countWords('Animated captions made with Reelvane')).toBe(5);
    // Text written without spaces counts its dictionary words, as the renderer highlights them.
    expect(countWords('你好，世界。今天天气很好。')).toBe(5);
    expect(countWords('「你好」 OK')).toBe(2);
  });
});

describe('what a render sends', () => {
  it.each([
    ['asset fields stay out', { imagePath: '/i.png', text: 'x' }, { imagePath: '/i.png' }, { text: 'x' }],
    ['a cleared asset field is sent empty', { imagePath: '', text: 'x' }, {}, { imagePath: '', text: 'x' }],
    ['an image list wholly in assets stays out', { images: ['/a.png', '/b.png'], vignette: true }, { 'images.0': '/a.png', 'images.1': '/b.png' }, { vignette: true }],
    ['an empty list is sent', { images: [] }, {}, { images: [] }],
    ['a list with an unfilled entry is sent', { images: ['/a.png', ''] }, { 'images.0': '/a.png' }, { images: ['/a.png', ''] }],
  ] as const)('%s', (_name, props, assets, sent) => {
    expect(propsToSend(props as unknown as Props, assets)).toEqual(sent);
  });

  it('builds the request from the preset, 30 fps and the duration', () => {
    const def = templateById('AnimatedCaption');
    const r = buildRequest(def, { caption: 'a b', audioPath: '/s.wav' }, { audioPath: '/s.wav' }, '9:16', 2);
    expect(r).toEqual({
      compositionId: 'AnimatedCaption',
      templateId: 'AnimatedCaption',
      quality: 'medium',
      props: { caption: 'a b' },
      assets: { audioPath: '/s.wav' },
      outputName: '',
      codec: 'h264',
      width: 1080,
      height: 1920,
      fps: 30,
      durationInFrames: 60,
    });
  });

  it('offers no preset with an odd side (the renderer refuses 1200x675)', () => {
    expect(TEMPLATE_PRESETS.map((p) => p.label)).toEqual(['1:1', '4:5', '9:16', '16:9', 'FB Cover']);
  });
});

describe('the image list and its assets', () => {
  const three = { props: { images: ['/a.png', '/b.png', '/c.png'] } as Props, assets: { 'images.0': '/a.png', 'images.1': '/b.png', 'images.2': '/c.png', audioPath: '/s.wav' } };
  it.each([
    [0, ['/b.png', '/c.png'], { 'images.0': '/b.png', 'images.1': '/c.png', audioPath: '/s.wav' }],
    [1, ['/a.png', '/c.png'], { 'images.0': '/a.png', 'images.1': '/c.png', audioPath: '/s.wav' }],
    [2, ['/a.png', '/b.png'], { 'images.0': '/a.png', 'images.1': '/b.png', audioPath: '/s.wav' }],
  ])('removing entry %i re-indexes the later assets', (k, list, assets) => {
    const r = removeListEntry(three.props, three.assets, 'images', k);
    expect(r.props.images).toEqual(list);
    expect(r.assets).toEqual(assets);
  });
});

describe('dropping onto the preview', () => {
  const caption = templateById('AnimatedCaption');
  it('fills the empty audio slot, then replaces it, and refuses images', () => {
    const first = assignDrop(caption, {}, {}, '/in/a.mp3', 'a.mp3', 'audio/mpeg');
    expect(first).toMatchObject({ ok: true, field: 'audioPath', assets: { audioPath: '/in/a.mp3' } });
    if (!first.ok) return;
    const second = assignDrop(caption, first.props, first.assets, '/in/b.wav', 'b.wav');
    expect(second).toMatchObject({ ok: true, field: 'audioPath', assets: { audioPath: '/in/b.wav' } });
    expect(assignDrop(caption, {}, {}, '/in/p.png', 'p.png', 'image/png')).toEqual({ ok: false, message: "image files don't fit this template (expects video / audio)" });
    expect(assignDrop(caption, {}, {}, '/in/x.txt', 'x.txt', 'text/plain')).toEqual({ ok: false, message: 'Unsupported file type: x.txt' });
  });

  it('appends images to the slideshow list as images.N', () => {
    const show = templateById('KenBurnsSlideshow');
    const a = assignDrop(show, { images: ['/x.png'] }, { 'images.0': '/x.png' }, '/y.jpg', 'y.jpg');
    expect(a).toMatchObject({ ok: true, field: 'images', props: { images: ['/x.png', '/y.jpg'] }, assets: { 'images.0': '/x.png', 'images.1': '/y.jpg' } });
  });

  it.each([
    ['song.WAV', '', 'audio'],
    ['clip', 'audio/x-flac', 'audio'],
    ['x.heic', '', 'image'],
    ['x.m4v', '', 'video'],
    ['x.opus', '', 'audio'],
    ['noext', '', null],
  ])('%s (%s) is %s', (name, type, kind) => {
    expect(mediaKindOf(name, type)).toBe(kind);
  });

  it.each([
    ['TextOverlay', null, 'Drop to add to template', 'Drop image to use as imagePath'],
    ['AnimatedCaption', 'audio', 'Drop to add to template', 'Drop video / audio to use as an asset'],
    ['AnimatedCaption', 'image', 'Not supported', "This template doesn't accept image files"],
    ['WaveformVisualizer', 'image', 'Drop to add to template', 'Drop audio / image to use as an asset'],
  ] as const)('overlay for %s with a dragged %s', (id, kind, title, hint) => {
    expect(dropOverlayText(templateById(id), kind)).toMatchObject({ title, hint });
  });
});

describe('field presentation', () => {
  it('labels, options, steps and colours', () => {
    const image = templateById('TextOverlay').fields.find((f) => f.name === 'imagePath')!;
    expect(fieldLabel(image)).toBe('Image Path');
    expect(fieldLabel(templateById('AnimatedCaption').fields[0])).toBe('Video Path');
    expect(['tiktok', 'left', '400'].map(optionLabel)).toEqual(['Tiktok', 'Left', '400']);
    expect(fieldStep({ name: 'a', kind: 'number', min: 0, max: 10 })).toBe(0.1);
    expect(fieldStep({ name: 'a', kind: 'number', min: 0, max: 11 })).toBe(1);
    expect(pickerColor('#abcdef99', '#000000')).toBe('#abcdef');
    expect(pickerColor('red', '#000000')).toBe('#000000');
  });

});

describe('the name a render is offered under', () => {
  it.each([
    ['WaveformVisualizer', { audioPath: '' }, { audioPath: '/in/Episode 12.mp3' }, 'episode-12-audiogram.mp4'],
    ['AnimatedCaption', {}, { videoPath: '/in/clip.mov' }, 'clip-captions.mp4'],
    ['AnimatedCaption', {}, { audioPath: '/in/talk.wav' }, 'talk-captions.mp4'],
    ['KenBurnsSlideshow', { images: ['/in/Été.png', '/in/b.png'] }, { 'images.0': '/in/Été.png' }, 'ete-slideshow.mp4'],
    ['TextOverlay', { text: 'Make videos\nwith Reelvane today' }, {}, 'make-videos-with-reelvane-text.mp4'],
    ['TextOverlay', { text: '' }, { imagePath: '/in/beach.jpg' }, 'beach-text.mp4'],
    ['WaveformVisualizer', {}, {}, 'audiogram.mp4'],
  ] as const)('%s with %j and %j: %s', (id, props, assets, name) => {
    expect(renderFileName(templateById(id), props as Props, assets as Assets)).toBe(name);
  });
});

describe('render for all these files', () => {
  it('renders the template once per file, in the slot it fits, each under its own name', () => {
    const wave = templateById('WaveformVisualizer');
    const state = initialState('WaveformVisualizer');
    const files = [
      { path: '/in/song.mp3', name: 'song.mp3' },
      { path: '/other/song.mp3', name: 'song.mp3' },
      { path: '/in/cover.png', name: 'cover.png' },
      { path: '/in/notes.txt', name: 'notes.txt' },
    ];
    const { renders, refused } = batchRenders(wave, state.props, state.assets, state.preset, state.duration, files);
    expect(renders.map((r) => r.request.assets.audioPath)).toEqual(['/in/song.mp3', '/other/song.mp3']);
    const names = renders.map((r) => r.request.outputName);
    expect(new Set(names).size).toBe(2);
    expect(names[1]).toBe(names[0].replace(/\.mp4$/, '-2.mp4'));
    expect(renders[0].label).toBe(`${wave.label}: song.mp3`);
    expect(refused.length).toBe(2);
    expect(refused[1]).toBe('Unsupported file type: notes.txt');
  });

  it('leaves the length to each file where the template takes it from its media', () => {
    const caption = templateById('AnimatedCaption');
    const state = initialState('AnimatedCaption');
    const { renders } = batchRenders(caption, state.props, state.assets, state.preset, 12, [{ path: '/in/a.wav', name: 'a.wav' }]);
    expect(renders[0].request.durationInFrames).toBe(0);
    expect(renders[0].request.assets.audioPath).toBe('/in/a.wav');
  });
});
