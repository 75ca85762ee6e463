import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { recordScreenBusy } from '../../test/screenBusy';
import { installFakeBackend, type Answer } from '../../test/fakeBackend';
import { TEMPLATES } from './definitions';

// The first test of the file imports the whole screen; on a busy 2-core machine that alone takes seconds.
vi.setConfig({ testTimeout: 30000 });

beforeEach(() => {
  vi.resetModules();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

async function templates(answers: Record<string, Answer> = {}) {
  const backend = installFakeBackend(answers);
  const { TemplatesScreen } = await import('./TemplatesScreen');
  const { WorkProvider } = await import('../../shared/work');
  const { QueueProvider } = await import('../../shared/queue');
  const { WorkScreen } = await import('../../shared/runningWork');
  const busy = await recordScreenBusy('templates');
  render(
    <WorkProvider active="templates">
      <QueueProvider>
      <WorkScreen.Provider value="templates">
        <TemplatesScreen />
      </WorkScreen.Provider>
      </QueueProvider>
    </WorkProvider>,
  );
  // The saved work (none here) is asked for first.
  await waitFor(() => expect(document.querySelector('.tpl-screen[aria-busy]')).toBeNull());
  const choose = (label: string) => fireEvent.click(screen.getByRole('button', { name: new RegExp(`^${label.replace(/[()]/g, '\\$&')}`) }));
  const dropOnPreview = (files: string[]) => {
    const target = document.querySelector('.tpl-drop-target')!;
    return act(async () => backend.events().deliver('files-dropped', { files, details: { attributes: { 'data-native-drop-id': target.getAttribute('data-native-drop-id') } } }));
  };
  const renderCalls = () => backend.calls.filter((c) => c.method === 'TemplateService.Render');
  return { backend, busy, choose, dropOnPreview, renderCalls };
}

const kinds = () => Array.from(document.querySelectorAll('.tpl-form > .tpl-field')).map((el) => `${el.getAttribute('data-field')}:${el.getAttribute('data-kind')}`);

describe('the template form', () => {
  it('is generated from each schema, in form order', async () => {
    const { choose } = await templates();
    const expected: Record<string, string[]> = {
      TextOverlay: ['text:longText', 'fontSize:number', 'fontWeight:choice', 'textAlign:choice', 'gradient:boolean', 'gradientFrom:color', 'gradientTo:color', 'textColor:color', 'backgroundColor:color', 'imagePath:asset', 'kenBurns:boolean', 'longWords:choice'],
      AnimatedCaption: ['videoPath:asset', 'audioPath:asset', 'caption:longText', 'style:choice', 'position:choice', 'highlightColor:color', 'baseColor:color', 'backgroundColor:color', 'wordDuration:number', 'longWords:choice', 'loudness:choice'],
      KenBurnsSlideshow: ['images:assetList', 'audioPath:asset', 'secondsPerImage:number', 'fitToSong:choice', 'transitionDuration:number', 'transitionType:choice', 'zoomAmount:number', 'backgroundColor:color', 'vignette:boolean', 'motion:choice', 'loudness:choice'],
      WaveformVisualizer: ['audioPath:asset', 'coverImage:asset', 'mode:choice', 'barCount:number', 'smoothing:number', 'amplitude:number', 'primaryColor:color', 'secondaryColor:color', 'backgroundColor:color', 'title:text', 'loudness:choice'],
    };
    for (const t of TEMPLATES) {
      choose(t.label);
      expect(kinds()).toEqual(expected[t.id]);
    }
    expect(within(screen.getByRole('group', { name: 'Visualization' })).getAllByRole('button').map((b) => b.textContent)).toEqual(['Bars', 'Circle']);
    choose('Text Overlay');
    expect(within(screen.getByRole('group', { name: 'Font weight' })).getAllByRole('button').map((b) => [b.textContent, b.getAttribute('aria-pressed')])).toEqual([
      ['400', 'false'],
      ['600', 'false'],
      ['700', 'false'],
      ['800', 'true'],
      ['900', 'false'],
    ]);
    expect(screen.getByRole('group', { name: 'Image Path' }).getAttribute('data-native-drop-id')).toBeTruthy();
  });

  it('keeps each template its own edits while switching, and resets only the current one', async () => {
    const { choose } = await templates();
    fireEvent.change(screen.getByLabelText('Text'), { target: { value: 'Hello' } });
    choose('Animated Caption');
    fireEvent.change(screen.getByLabelText('Caption text'), { target: { value: 'a b c d e f g h i j' } });
    expect(screen.getByText('3.7s')).toBeTruthy();
    expect((screen.getByLabelText(/Template duration/) as HTMLInputElement).disabled).toBe(true);
    choose('Text Overlay');
    expect((screen.getByLabelText('Text') as HTMLInputElement).value).toBe('Hello');
    fireEvent.click(screen.getByRole('button', { name: 'Reset template' }));
    expect((screen.getByLabelText('Text') as HTMLInputElement).value).toBe('Make videos\nwith Reelvane');
    choose('Animated Caption');
    expect((screen.getByLabelText('Caption text') as HTMLTextAreaElement).value).toBe('a b c d e f g h i j');
  });
});

const deferred = <T,>() => {
  let resolve!: (v: T) => void;
  let reject!: (e: Error) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
};

describe('dropping onto the preview', () => {
  it('assigns native drops by kind and shows each toast for 2.4 s', async () => {
    const { choose, dropOnPreview } = await templates();
    choose('Animated Caption');
    vi.useFakeTimers();
    await dropOnPreview(['/in/voice.mp3']);
    expect(screen.getByText('Added voice.mp3 → audioPath')).toBeTruthy();
    act(() => vi.advanceTimersByTime(1000));
    await dropOnPreview(['/in/pic.png']);
    expect(screen.getByText("image files don't fit this template (expects video / audio)")).toBeTruthy();
    act(() => vi.advanceTimersByTime(1399));
    expect(screen.queryByText('Added voice.mp3 → audioPath')).toBeTruthy();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.queryByText('Added voice.mp3 → audioPath')).toBeNull();
    act(() => vi.advanceTimersByTime(999));
    expect(screen.queryByText(/image files don't fit/)).toBeTruthy();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.queryByText(/image files don't fit/)).toBeNull();
    vi.useRealTimers();
    await dropOnPreview(['/in/other.wav']);
    expect(screen.getByText('Added other.wav → audioPath')).toBeTruthy();
    expect(screen.getByRole('group', { name: 'Audio Path' }).textContent).toContain('other.wav');
  });

  it('fills the slideshow list in drop order and re-indexes on removal', async () => {
    const { choose, dropOnPreview, renderCalls } = await templates({ 'TemplateService.Render': '/out/s.mp4' });
    choose('Slideshow');
    expect(screen.getByText('3.0s')).toBeTruthy();
    await dropOnPreview(['/in/a.png', '/in/b.jpg', '/in/c.webp']);
    expect(screen.getByText('Images (3)')).toBeTruthy();
    expect(screen.getByText('7.8s')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Remove a.png' }));
    expect(screen.getByText('Images (2)')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Render to MP4' }));
    fireEvent.click(screen.getByRole('button', { name: 'Render' }));
    await screen.findByText('Render complete.');
    expect(renderCalls()[0].args[0]).toMatchObject({ assets: { 'images.0': '/in/b.jpg', 'images.1': '/in/c.webp' }, durationInFrames: 162, width: 1080, height: 1080 });
    expect(renderCalls()[0].args[0]).not.toHaveProperty('props.images');
  });
});

describe('the loudness and motion choices', () => {
  it('offer off, social and podcast with a one-line explanation, and send the choice; the slideshow starts smooth', async () => {
    const { choose, dropOnPreview, renderCalls } = await templates({ 'TemplateService.Render': '/out/s.mp4' });
    for (const label of ['Animated Caption', 'Slideshow', 'Waveform Visualizer']) {
      choose(label);
      const group = screen.getByRole('group', { name: 'Loudness' });
      expect(within(group).getAllByRole('button').map((b) => [b.textContent, b.getAttribute('aria-pressed')])).toEqual([
        ['Off', 'true'],
        ['Social', 'false'],
        ['Podcast', 'false'],
      ]);
      expect(group.parentElement!.querySelector('.tpl-hint')!.textContent).toBe('Evens out the sound: social −14 LUFS (feeds), podcast −16 LUFS, true peak at most −1 dBTP.');
    }
    choose('Text Overlay');
    expect(screen.queryByRole('group', { name: 'Loudness' })).toBeNull();
    choose('Slideshow');
    const motion = screen.getByRole('group', { name: 'Zoom motion' });
    expect(within(motion).getAllByRole('button').map((b) => [b.textContent, b.getAttribute('aria-pressed')])).toEqual([
      ['Smooth', 'true'],
      ['Classic', 'false'],
    ]);
    expect(motion.parentElement!.querySelector('.tpl-hint')!.textContent).toBe('Smooth glides in sub-pixel steps; classic moves in whole pixels.');
    await dropOnPreview(['/in/a.png', '/in/song.mp3']);
    fireEvent.click(within(screen.getByRole('group', { name: 'Loudness' })).getByRole('button', { name: 'Podcast' }));
    fireEvent.click(within(motion).getByRole('button', { name: 'Classic' }));
    fireEvent.click(screen.getByRole('button', { name: 'Render to MP4' }));
    fireEvent.click(screen.getByRole('button', { name: 'Render' }));
    await screen.findByText('Render complete.');
    expect(renderCalls()[0].args[0]).toMatchObject({ props: { loudness: 'podcast', motion: 'classic' }, assets: { 'images.0': '/in/a.png', audioPath: '/in/song.mp3' } });
  });
});

describe('the music bed', () => {
  it("lays the music under the caption's video with the Audio editor's controls and sends them; the waveform offers fades only", async () => {
    const { choose, dropOnPreview, renderCalls } = await templates({ 'TemplateService.Render': '/out/c.mp4' });
    choose('Animated Caption');
    expect(screen.queryByRole('region', { name: 'Music bed' })).toBeNull();
    await dropOnPreview(['/in/clip.mp4', '/in/song.mp3']);
    const bed = screen.getByRole('region', { name: 'Music bed' });
    expect(within(bed).queryByLabelText('Ducking')).toBeNull();
    fireEvent.click(within(bed).getByRole('checkbox', { name: 'Keep original sound' }));
    fireEvent.change(within(bed).getByLabelText('Original level'), { target: { value: '60' } });
    expect(within(bed).getByText('60%')).toBeTruthy();
    expect(within(bed).getByText('80%')).toBeTruthy();
    fireEvent.change(within(bed).getByLabelText('Music level'), { target: { value: '150' } });
    fireEvent.change(within(bed).getByLabelText('Music fade in'), { target: { value: '1.5' } });
    fireEvent.change(within(bed).getByLabelText('Music fade out'), { target: { value: '99' } });
    fireEvent.change(within(bed).getByLabelText('Music from'), { target: { value: '12' } });
    expect(within(within(bed).getByLabelText('Music shorter than the video')).getAllByRole('option').map((o) => o.textContent)).toEqual(['Loop the music', 'Silence after the music']);
    fireEvent.change(within(bed).getByLabelText('Music shorter than the video'), { target: { value: 'silence' } });
    fireEvent.click(screen.getByRole('button', { name: 'Render to MP4' }));
    fireEvent.click(screen.getByRole('button', { name: 'Render' }));
    await screen.findByText('Render complete.');
    expect(renderCalls()[0].args[0]).toMatchObject({
      props: { keepOriginal: true, originalVolume: 0.6, ducking: 0.8, musicVolume: 1.5, fadeIn: 1.5, fadeOut: 30, musicStart: 12, musicEnd: 0, musicFill: 'silence' },
      assets: { videoPath: '/in/clip.mp4', audioPath: '/in/song.mp3' },
    });
    fireEvent.click(screen.getByRole('button', { name: 'Render again' }));
    fireEvent.click(screen.getByRole('button', { name: 'Close' }));

    choose('Waveform Visualizer');
    await dropOnPreview(['/in/talk.wav']);
    const fades = screen.getByRole('region', { name: 'Sound fades' });
    expect(within(fades).queryByRole('checkbox')).toBeNull();
    expect(within(fades).queryByLabelText('Music level')).toBeNull();
    expect(within(fades).getByLabelText('Music fade in')).toBeTruthy();
    expect(within(fades).queryByLabelText('Music shorter than the video')).toBeNull();

    choose('Slideshow');
    await dropOnPreview(['/in/a.png', '/in/song.mp3']);
    fireEvent.change(within(screen.getByRole('region', { name: 'Sound fades' })).getByLabelText('Music fade in'), { target: { value: '2' } });
    fireEvent.click(screen.getByRole('button', { name: 'Render to MP4' }));
    fireEvent.click(screen.getByRole('button', { name: 'Render' }));
    await waitFor(() => expect(renderCalls()).toHaveLength(2));
    expect(renderCalls()[1].args[0]).toMatchObject({ props: { fadeIn: 2, fadeOut: 0 } });
  });

  it('sends the initial bed as "off" and never keeps the sound of a video that is gone', async () => {
    const { choose, dropOnPreview, renderCalls } = await templates({ 'TemplateService.Render': '/out/c.mp4' });
    choose('Animated Caption');
    await dropOnPreview(['/in/clip.mp4', '/in/song.mp3']);
    fireEvent.click(screen.getByRole('button', { name: 'Render to MP4' }));
    fireEvent.click(screen.getByRole('button', { name: 'Render' }));
    await screen.findByText('Render complete.');
    expect(renderCalls()[0].args[0]).toMatchObject({
      props: { keepOriginal: false, originalVolume: 1, musicVolume: 1, musicStart: 0, musicEnd: 0, fadeIn: 0, fadeOut: 0, musicFill: 'loop' },
    });
    fireEvent.click(screen.getByRole('button', { name: 'Render again' }));
    fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    fireEvent.click(within(screen.getByRole('region', { name: 'Music bed' })).getByRole('checkbox', { name: 'Keep original sound' }));
    fireEvent.click(screen.getByRole('button', { name: 'Remove clip.mp4' }));
    expect(within(screen.getByRole('region', { name: 'Music bed' })).queryByRole('checkbox')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Render to MP4' }));
    fireEvent.click(screen.getByRole('button', { name: 'Render' }));
    await waitFor(() => expect(renderCalls()).toHaveLength(2));
    expect(renderCalls()[1].args[0]).toMatchObject({ props: { keepOriginal: false }, assets: { audioPath: '/in/song.mp3' } });
    expect(renderCalls()[1].args[0]).not.toHaveProperty('assets.videoPath');
  });

  it("hides the slideshow's seconds per image while the pictures are fitted to the song, and says why", async () => {
    const { choose, dropOnPreview } = await templates();
    choose('Slideshow');
    await dropOnPreview(['/in/a.png', '/in/song.mp3']);
    expect(screen.getByLabelText(/Seconds per image/)).toBeTruthy();
    fireEvent.click(within(screen.getByRole('group', { name: 'Fit to the song' })).getByRole('button', { name: 'Pictures' }));
    expect(screen.queryByLabelText(/Seconds per image/)).toBeNull();
    expect(screen.getByText('Seconds per image: set by the song — the pictures share its length.')).toBeTruthy();
    fireEvent.click(within(screen.getByRole('group', { name: 'Fit to the song' })).getByRole('button', { name: 'Song' }));
    expect(screen.getByLabelText(/Seconds per image/)).toBeTruthy();
  });
});

describe('the render dialog', () => {
  it('sends the request, shows progress and frames, blocks closing, and ends in the done view', async () => {
    const render = deferred<string>();
    const { backend, busy, renderCalls } = await templates({ 'TemplateService.Render': () => render.promise, 'TemplateService.SaveCopy': '/home/u/copy.mp4' });
    fireEvent.click(screen.getByRole('button', { name: /^4:5/ }));
    fireEvent.click(screen.getByRole('button', { name: 'Render to MP4' }));
    const dialog = screen.getByRole('dialog');
    expect(dialog.textContent).toContain('Export this template with the selected format and duration.');
    expect(Array.from(dialog.querySelectorAll('dd')).map((d) => d.textContent)).toEqual(['TextOverlay', '1080 x 1350', '5.0s at 30 fps', '0']);
    fireEvent.click(within(dialog).getByRole('button', { name: 'Render' }));
    expect(screen.getByText('Preparing render')).toBeTruthy();
    const { runningWork } = await import('../../shared/runningWork');
    expect(runningWork()).toEqual(['the template render']);
    expect((screen.getByRole('button', { name: 'Close' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(screen.getByRole('dialog')).toBeTruthy();
    await act(async () => backend.events().deliver('template:progress', { stage: 'rendering', progress: 0.5, rendered: 75, total: 150 }));
    expect(screen.getByText('50%')).toBeTruthy();
    expect(screen.getByText('Frame 75 of 150')).toBeTruthy();
    await act(async () => backend.events().deliver('template:progress', { progress: 7 }));
    expect(screen.getByText('100%')).toBeTruthy();
    expect(screen.getByText('Rendering')).toBeTruthy();
    await act(async () => render.resolve('/data/templates/out/TextOverlay-1.mp4'));
    await screen.findByText('Render complete.');
    expect(runningWork()).toEqual([]);
    expect((document.querySelector('video.tpl-result') as HTMLVideoElement).getAttribute('src')).toBe('/_media/?path=%2Fdata%2Ftemplates%2Fout%2FTextOverlay-1.mp4');
    // Late progress does not undo the result.
    await act(async () => backend.events().deliver('template:progress', { progress: 0.9 }));
    expect(screen.getByText('Render complete.')).toBeTruthy();
    expect(renderCalls()[0].args).toEqual([
      {
        compositionId: 'TextOverlay',
        templateId: 'TextOverlay',
        quality: 'medium',
        props: { text: 'Make videos\nwith Reelvane', fontSize: 132, fontWeight: '800', textAlign: 'center', gradient: true, gradientFrom: '#64ffda', gradientTo: '#48b8e0', textColor: '#ffffff', backgroundColor: '#0f1523', imagePath: '', kenBurns: true, longWords: 'reduce' },
        assets: {},
        outputName: '',
        codec: 'h264',
        width: 1080,
        height: 1350,
        fps: 30,
        durationInFrames: 150,
      },
    ]);
    expect(busy).toContain(true);
    expect(busy.at(-1)).toBe(false);
    fireEvent.click(screen.getByRole('button', { name: 'Save a copy' }));
    await screen.findByText('Saved to /home/u/copy.mp4');
    expect(backend.calls.find((c) => c.method === 'TemplateService.SaveCopy')?.args).toEqual(['/data/templates/out/TextOverlay-1.mp4']);
    fireEvent.click(screen.getByRole('button', { name: 'Reveal in file manager' }));
    await waitFor(() => expect(backend.calls.at(-1)).toEqual({ method: 'VideoService.OpenInFileManager', args: ['/data/templates/out/TextOverlay-1.mp4'] }));
    fireEvent.click(screen.getByRole('button', { name: 'Render again' }));
    expect(screen.getByRole('button', { name: 'Render' })).toBeTruthy();
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('cancel returns to idle, then shows a neutral "Render cancelled"; "Render again" goes back to idle', async () => {
    const render = deferred<string>();
    const { backend } = await templates({ 'TemplateService.Render': () => render.promise, 'TemplateService.Cancel': () => render.reject(new Error('render cancelled')) });
    fireEvent.click(screen.getByRole('button', { name: 'Render to MP4' }));
    fireEvent.click(screen.getByRole('button', { name: 'Render' }));
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(backend.calls.some((c) => c.method === 'TemplateService.Cancel')).toBe(true);
    expect((await screen.findByText('Render cancelled')).getAttribute('role')).toBe('status');
    expect(screen.queryByRole('alert')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Render again' }));
    expect(screen.getByText('Export this template with the selected format and duration.')).toBeTruthy();
  });

  it('says what a render needs before Render is pressed, and marks the required assets', async () => {
    const { renderCalls, backend } = await templates();
    for (const [label, field, message] of [
      ['Waveform Visualizer', 'audioPath', 'Add an audio file to render this template'],
      ['Slideshow', 'images', 'Add an image to render this template'],
    ]) {
      fireEvent.click(screen.getByRole('button', { name: new RegExp(`^${label}`) }));
      expect(document.querySelector(`[data-field="${field}"] .tpl-required`)?.textContent).toBe('required');
      // The exact frame says it too, without asking the backend.
      expect(within(screen.getByRole('group', { name: 'Exact frame' })).getByText(message)).toBeTruthy();
      fireEvent.click(screen.getByRole('button', { name: 'Render to MP4' }));
      const dialog = screen.getByRole('dialog');
      expect(within(dialog).getByRole('status').textContent).toBe(message);
      expect((within(dialog).getByRole('button', { name: 'Render' }) as HTMLButtonElement).disabled).toBe(true);
      fireEvent.click(within(dialog).getByRole('button', { name: 'Close' }));
    }
    expect(renderCalls()).toEqual([]);
    expect(backend.calls.filter((c) => c.method === 'TemplateService.PreviewFrame')).toEqual([]);
    expect(document.querySelector('[data-field="coverImage"] .tpl-required')).toBeNull();
  });

  it("shows the backend's own message for a render that fails", async () => {
    const message = 'width and height must be even and within 16x16 to 4096x4096';
    await templates({
      'TemplateService.Render': () => {
        throw new Error(message);
      },
    });
    fireEvent.click(screen.getByRole('button', { name: 'Render to MP4' }));
    fireEvent.click(screen.getByRole('button', { name: 'Render' }));
    expect((await screen.findByRole('alert')).textContent).toBe(message);
  });
});

describe('the exact frame', () => {
  it('is drawn shortly after each change at the playhead, keeps only the latest answer, and drops a frame for changed settings', async () => {
    const answers: ReturnType<typeof deferred<string>>[] = [];
    const { backend } = await templates({
      'TemplateService.PreviewFrame': () => {
        const d = deferred<string>();
        answers.push(d);
        return d.promise;
      },
    });
    const asks = () => backend.calls.filter((c) => c.method === 'TemplateService.PreviewFrame');
    // The first frame comes by itself.
    await waitFor(() => expect(answers.length).toBe(1));
    expect(asks()[0].args[1]).toBe(0);
    // Quick moves of the playhead give one more request, at the last position.
    for (const v of ['1', '2', '2.5']) fireEvent.change(screen.getByLabelText(/Playhead/), { target: { value: v } });
    await waitFor(() => expect(answers.length).toBe(2));
    expect(asks()[1].args[1]).toBe(2.5);
    expect(asks()[1].args[0]).toMatchObject({ templateId: 'TextOverlay', width: 1080, height: 1080, durationInFrames: 150 });
    await act(async () => answers[1].resolve('data:image/png;base64,BBBB'));
    await act(async () => answers[0].reject(new Error('preview cancelled')));
    expect((screen.getByRole('img', { name: /Rendered frame at 2.50 s/ }) as HTMLImageElement).src).toBe('data:image/png;base64,BBBB');
    expect(screen.queryByText('preview cancelled')).toBeNull();
    // A change of the settings asks again; the old frame stays, dimmed, until the new one comes.
    fireEvent.change(screen.getByLabelText('Text'), { target: { value: 'Changed' } });
    expect(screen.getByRole('img', { name: 'Rendered frame, being redrawn' }).className).toBe('stale');
    await waitFor(() => expect(answers.length).toBe(3));
    expect(asks()[2].args[0]).toMatchObject({ props: { text: 'Changed' } });
    fireEvent.change(screen.getByLabelText('Text'), { target: { value: 'Changed again' } });
    await act(async () => answers[2].resolve('data:image/png;base64,CCCC'));
    expect(screen.queryByRole('img', { name: /Rendered frame at/ })).toBeNull();
    await waitFor(() => expect(answers.length).toBe(4));
    await act(async () => answers[3].resolve('data:image/png;base64,DDDD'));
    expect((screen.getByRole('img', { name: /Rendered frame at 2.50 s/ }) as HTMLImageElement).src).toBe('data:image/png;base64,DDDD');
  });
});

describe('the platform formats', () => {
  it('tick several platforms, show one with its safe zone, and render them in one job', async () => {
    const { backend, choose } = await templates({
      'TemplateService.RenderFormats': {
        outputs: ['/out/AnimatedCaption-tiktok.mp4', '/out/AnimatedCaption-youtube.mp4', '/out/AnimatedCaption-x.mp4'],
        warnings: ['The text was drawn at 40 px instead of 56 px to fit TikTok\u2019s safe zone'],
      },
    });
    choose('Animated Caption');
    const picker = screen.getByRole('group', { name: 'Platforms' });
    expect(within(picker).getAllByRole('checkbox').length).toBe(9);
    for (const label of ['X', 'TikTok', 'YouTube']) fireEvent.click(within(picker).getByRole('checkbox', { name: label }));
    // The last one ticked is shown, at its own shape, with its safe zone over both previews.
    expect(screen.getAllByRole('img', { name: 'YouTube safe zone' }).length).toBe(2);
    fireEvent.click(screen.getByRole('button', { name: 'Show TikTok in the preview' }));
    const zones = screen.getAllByRole('img', { name: 'TikTok safe zone' });
    expect(zones.length).toBe(2);
    const bottom = zones[0].querySelector('[data-side="bottom"]') as HTMLElement;
    expect(bottom.style.height).toBe('20%');
    expect((document.querySelector('.tpl-player') as HTMLElement).style.aspectRatio).toBe('1080 / 1920');
    // The poster is the frame at the playhead when picked, else the renderer's choice.
    expect(screen.getByText('Poster: middle')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Use as poster' }));
    expect(screen.getByText('Poster at 0.00 s')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Render to MP4' }));
    const dialog = screen.getByRole('dialog');
    expect(Array.from(dialog.querySelectorAll('dd')).map((d) => d.textContent)[1]).toBe('TikTok (1080 x 1920), YouTube (1920 x 1080), X (1280 x 720)');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Render' }));
    await screen.findByText('Render complete.');
    const call = backend.calls.find((c) => c.method === 'TemplateService.RenderFormats');
    expect(call?.args[0]).toMatchObject({ formats: ['tiktok', 'youtube', 'x'], props: { posterTime: 0 } });
    expect(backend.calls.some((c) => c.method === 'TemplateService.Render')).toBe(false);
    expect(screen.getByRole('list', { name: 'The other formats' }).textContent).toBe('/out/AnimatedCaption-youtube.mp4/out/AnimatedCaption-x.mp4');
    expect(screen.getByText(/drawn at 40 px instead of 56 px/)).toBeTruthy();
    // The exact frame is asked for the shown platform.
    await waitFor(() => {
      const frames = backend.calls.filter((c) => c.method === 'TemplateService.PreviewFrame');
      expect(frames.at(-1)?.args[0]).toMatchObject({ formats: ['tiktok'], width: 1080, height: 1920 });
    });
  });

  it('warns before the render when the video is longer than a ticked platform allows', async () => {
    const { choose, dropOnPreview } = await templates({ 'VideoService.GetMediaInfo': { duration: 75, width: 1080, height: 1920, hasVideo: true, hasAudio: true } });
    choose('Animated Caption');
    const picker = screen.getByRole('group', { name: 'Platforms' });
    fireEvent.click(within(picker).getByRole('checkbox', { name: 'Stories' }));
    fireEvent.click(within(picker).getByRole('checkbox', { name: 'TikTok' }));
    // The caption lasts as long as its 75 s video: too long for Stories (1 min), not for TikTok (10 min).
    await dropOnPreview(['/v/clip.mp4']);
    await waitFor(() => expect(screen.getByText('75.0s')).toBeTruthy());
    fireEvent.click(screen.getByRole('button', { name: 'Render to MP4' }));
    const warnings = within(screen.getByRole('dialog')).getAllByText(/longer than/);
    expect(warnings.map((w) => w.textContent)).toEqual(['The video lasts 1 min 15 s, longer than Stories allows (1 min) — shorten it before posting it there']);
  });
});

describe("the waveform's part of a long sound", () => {
  const overview = { duration: 10800, secondsPerPeak: 5.4, peaks: Array.from({ length: 2000 }, (_, k) => (k === 667 ? 1 : 0.1)) };

  it('draws the whole file once, takes a typed or moved part, and sends it with its length', async () => {
    const { backend, choose, dropOnPreview } = await templates({ 'VideoService.GenerateWaveformOverview': overview, 'TemplateService.PreviewFrame': 'data:image/png;base64,' });
    choose('Waveform Visualizer');
    await dropOnPreview(['/in/episode.mp3']);
    await waitFor(() => expect(screen.getByText(/The sound lasts 3:00:00; the video plays it from its start/)).toBeTruthy());
    expect(backend.calls.filter((c) => c.method === 'VideoService.GenerateWaveformOverview').map((c) => c.args)).toEqual([['/in/episode.mp3', 2000]]);
    expect(document.querySelectorAll('.tpl-segment-strip path').length).toBe(1);

    const start = screen.getByLabelText('Start') as HTMLInputElement;
    fireEvent.change(start, { target: { value: '1:00:00' } });
    fireEvent.keyDown(start, { key: 'Enter' });
    fireEvent.change(screen.getByLabelText('Length (s)'), { target: { value: '90' } });
    expect(screen.getByText('1:00:00 to 1:01:30 of 3:00:00: the video shows this part.')).toBeTruthy();
    expect(screen.getByText('As long as the part of the sound.')).toBeTruthy();
    const selection = screen.getByRole('slider', { name: 'Part of the sound' });
    expect(selection.style.left).toBe(`${(3600 / 10800) * 100}%`);
    const lastFrame = () => backend.calls.filter((c) => c.method === 'TemplateService.PreviewFrame').at(-1)?.args[0] as { props: Record<string, unknown>; durationInFrames: number } | undefined;
    await waitFor(() => expect(lastFrame()?.props.segmentLength).toBe(90));
    expect(lastFrame()?.props.segmentStart).toBe(3600);
    expect(lastFrame()?.durationInFrames).toBe(2700);

    // The arrow keys move it a second (ten with Shift); a part never leaves the sound.
    fireEvent.keyDown(selection, { key: 'ArrowRight', shiftKey: true });
    expect(screen.getByText('1:00:10 to 1:01:40 of 3:00:00: the video shows this part.')).toBeTruthy();
    fireEvent.change(start, { target: { value: '2:59:00' } });
    fireEvent.blur(start);
    expect(screen.getByText('2:58:30 to 3:00:00 of 3:00:00: the video shows this part.')).toBeTruthy();
    fireEvent.change(start, { target: { value: 'soon' } });
    fireEvent.blur(start);
    expect(start.value).toBe('2:58:30');

    // "Whole sound" goes back to the sound from its start.
    fireEvent.click(screen.getByRole('button', { name: 'Whole sound' }));
    expect(screen.queryByRole('slider', { name: 'Part of the sound' })).toBeNull();
    await waitFor(() => expect(lastFrame()?.props.segmentLength).toBe(0));
    expect(lastFrame()?.durationInFrames).toBe(180);
  });

  it("says so when the file's sound cannot be drawn", async () => {
    const { choose, dropOnPreview } = await templates({
      'VideoService.GenerateWaveformOverview': () => {
        throw new Error('episode.mp3 has no sound to draw');
      },
    });
    choose('Waveform Visualizer');
    await dropOnPreview(['/in/episode.mp3']);
    await waitFor(() => expect(screen.getByRole('alert').textContent).toBe('The whole sound could not be drawn: episode.mp3 has no sound to draw'));
  });
});
