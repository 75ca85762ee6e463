import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { mediaInfoShape, normalize, type MediaInfo } from '../../bridge/records';
import { recordScreenBusy } from '../../test/screenBusy';
import { installFakeBackend, type Answer } from '../../test/fakeBackend';

class NoResize {
  observe() {}
  disconnect() {}
}

beforeEach(() => {
  vi.resetModules();
  vi.stubGlobal('ResizeObserver', NoResize);
  vi.stubGlobal('matchMedia', () => ({ addEventListener() {}, removeEventListener() {} }));
  HTMLCanvasElement.prototype.getContext = (() => null) as never;
});
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

// A probe answer; its kind follows from the fields unless given.
const info = (o: Partial<MediaInfo>) =>
  normalize(mediaInfoShape, { kind: (o.width ?? 0) > 0 ? ((o.duration ?? 0) > 0 ? 'video' : 'image') : o.hasAudio ? 'audio' : '', ...o });

/** A native drop of one file on the drop zone with this label. */
function nativeDrops(backend: ReturnType<typeof installFakeBackend>) {
  return (path: string, label: string) => {
    const zone = screen.getAllByRole('group', { name: label })[0];
    return act(async () =>
      backend.events().deliver('files-dropped', { files: [path], details: { attributes: { 'data-native-drop-id': zone.getAttribute('data-native-drop-id') } } }),
    );
  };
}

async function imageEditor(answers: Record<string, Answer>) {
  const backend = installFakeBackend({
    'VideoService.GetMediaURL': (a: unknown[]) => `/_media/?path=${a[0]}`,
    'VideoService.GenerateWaveformData': () => [0.5, 1],
    'VideoService.GetMediaInfo': (a: unknown[]) => (String(a[0]).endsWith('.wav') ? info({ duration: 12.5, hasAudio: true, audioOnly: true }) : info({ width: 1920, height: 1080, hasVideo: true })),
    ...answers,
  });
  const { EditorScreen } = await import('./EditorScreen');
  const { Providers } = await import('../../shared/providers');
  const { WorkProvider } = await import('../../shared/work');
  const { WorkScreen } = await import('../../shared/runningWork');
  const busy = await recordScreenBusy('image-to-video');
  render(
    <Providers onHandoff={() => {}}>
      <WorkProvider active="image-to-video">
        <WorkScreen.Provider value="image-to-video">
          <EditorScreen kind="image" handoff={null} onHandoffConsumed={() => {}} />
        </WorkScreen.Provider>
      </WorkProvider>
    </Providers>,
  );
  await waitFor(() => expect(document.querySelector('.editor[aria-busy]')).toBeNull());
  const native = nativeDrops(backend);
  return { backend, busy, native };
}

const exportCalls = (calls: { method: string; args: unknown[] }[]) => calls.filter((c) => c.method === 'VideoService.MakeVideoFromImage');

describe('the Image + Audio editor', () => {
  it('exports with the trim, volume 110% as 1.1, quality and no crop for Custom', async () => {
    const { backend, busy, native } = await imageEditor({ 'VideoService.PickSaveLocation': '/out/v.mp4', 'VideoService.MakeVideoFromImage': '/out/v.mp4' });
    await native('/in/pic.png', 'Image');
    await native('/in/song.wav', 'Audio');
    const button = await screen.findByRole('button', { name: 'Export Video' });
    await waitFor(() => expect((button as HTMLButtonElement).disabled).toBe(false));
    fireEvent.change(screen.getByLabelText('Quality'), { target: { value: 'fast' } });
    fireEvent.click(button);
    await screen.findByText('Exported!');
    expect(exportCalls(backend.calls)[0].args).toEqual([
      { audioPath: '/in/song.wav', outputPath: '/out/v.mp4', audioStart: 0, audioEnd: 12.5, cropX: 0, cropY: 0, cropW: 0, cropH: 0, outputW: 0, outputH: 0, volume: 1.1, quality: 'fast', imagePath: '/in/pic.png' },
    ]);
    expect(backend.calls.find((c) => c.method === 'VideoService.PickSaveLocation')?.args).toEqual(['pic.mp4']);
    expect(busy).toEqual([true, false]);
    fireEvent.click(screen.getByRole('button', { name: /Show in folder/ }));
    await waitFor(() => expect(backend.calls.at(-1)).toEqual({ method: 'VideoService.OpenInFileManager', args: ['/out/v.mp4'] }));
  });

  it('sends loudness only when it is on, with its one-line explanation', async () => {
    const { backend, native } = await imageEditor({ 'VideoService.PickSaveLocation': '/out/v.mp4', 'VideoService.MakeVideoFromImage': '/out/v.mp4' });
    await native('/in/pic.png', 'Image');
    await native('/in/song.wav', 'Audio');
    const select = screen.getByLabelText('Loudness') as HTMLSelectElement;
    expect(Array.from(select.options).map((o) => [o.value, o.textContent])).toEqual([
      ['off', 'Off (as recorded)'],
      ['social', 'Social (−14 LUFS)'],
      ['podcast', 'Podcast (−16 LUFS)'],
    ]);
    expect(select.value).toBe('off');
    expect(document.getElementById(select.getAttribute('aria-describedby')!)!.textContent).toBe(
      'Measures the sound, then sets it to the level feeds or podcasts play at, peaks at most −1 dBTP.',
    );
    const button = screen.getByRole('button', { name: 'Export Video' });
    await waitFor(() => expect((button as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(button);
    await screen.findByText('Exported!');
    expect(exportCalls(backend.calls)[0].args[0]).not.toHaveProperty('loudness');
    fireEvent.change(select, { target: { value: 'social' } });
    fireEvent.click(button);
    await waitFor(() => expect(exportCalls(backend.calls)).toHaveLength(2));
    expect(exportCalls(backend.calls)[1].args[0]).toMatchObject({ loudness: 'social', volume: 1.1 });
  });

  it('sends the 9:16 preset as crop {656, 0, 608, 1080} and size 1080x1920, and volume 0% as 0', async () => {
    const { backend, native } = await imageEditor({ 'VideoService.PickSaveLocation': '/out/v.mp4', 'VideoService.MakeVideoFromImage': '/out/v.mp4' });
    await native('/in/pic.png', 'Image');
    await native('/in/song.wav', 'Audio');
    fireEvent.click(await screen.findByRole('button', { name: /^9:16/ }));
    await screen.findByText('Crop: 608 x 1080 px → 1080 x 1920 px');
    fireEvent.change(screen.getByLabelText('Volume'), { target: { value: '0' } });
    const button = screen.getByRole('button', { name: 'Export Video' });
    await waitFor(() => expect((button as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(button);
    await screen.findByText('Exported!');
    expect(exportCalls(backend.calls)[0].args[0]).toMatchObject({ cropX: 656, cropY: 0, cropW: 608, cropH: 1080, outputW: 1080, outputH: 1920, volume: 0 });
    expect(backend.calls.find((c) => c.method === 'VideoService.PickSaveLocation')?.args).toEqual(['pic-9x16.mp4']);
  });

  it('undoes and redoes file choices, the crop and a slider drag as one step each, with the keys and the buttons', async () => {
    const { native } = await imageEditor({});
    await native('/in/pic.png', 'Image');
    await native('/in/song.wav', 'Audio');
    fireEvent.click(await screen.findByRole('button', { name: /^9:16/ }));
    await screen.findByText('Crop: 608 x 1080 px → 1080 x 1920 px');
    const volume = screen.getByLabelText('Volume');
    // One drag of the slider: many changes, one step once the pointer is let go.
    for (const v of ['100', '80', '60']) fireEvent.change(volume, { target: { value: v } });
    fireEvent.pointerUp(window);
    expect(screen.getByText('60%')).toBeTruthy();

    fireEvent.keyDown(window, { key: 'z', ctrlKey: true });
    expect(screen.getByText('110%')).toBeTruthy();
    fireEvent.keyDown(window, { key: 'z', ctrlKey: true });
    expect(screen.queryByText(/^Crop: /)).toBeNull();
    fireEvent.keyDown(window, { key: 'Z', ctrlKey: true, shiftKey: true });
    expect(screen.getByText('Crop: 608 x 1080 px → 1080 x 1920 px')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Undo' }));
    fireEvent.click(screen.getByRole('button', { name: 'Undo' }));
    expect(screen.queryByRole('button', { name: /Remove song.wav/ })).toBeNull();
    expect(screen.getByRole('button', { name: /Remove pic.png/ })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Redo' }));
    expect(screen.getByRole('button', { name: /Remove song.wav/ })).toBeTruthy();
  });

  it('shows "Export cancelled" for a cancelled save dialog and calls no export', async () => {
    const { backend, native } = await imageEditor({ 'VideoService.PickSaveLocation': '' });
    await native('/in/pic.png', 'Image');
    await native('/in/song.wav', 'Audio');
    const button = await screen.findByRole('button', { name: 'Export Video' });
    await waitFor(() => expect((button as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(button);
    await screen.findByText('Export cancelled');
    expect(exportCalls(backend.calls)).toEqual([]);
  });

  it("shows the backend's error plainly, and counts the export as running work only while it runs", async () => {
    const { runningWork } = await import('../../shared/runningWork');
    let during: string[] = [];
    const { native } = await imageEditor({
      'VideoService.PickSaveLocation': '/out/v.mp4',
      'VideoService.MakeVideoFromImage': () => {
        during = runningWork();
        throw new Error('a video job is already in progress');
      },
    });
    await native('/in/pic.png', 'Image');
    await native('/in/song.wav', 'Audio');
    const button = await screen.findByRole('button', { name: 'Export Video' });
    await waitFor(() => expect((button as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(button);
    expect((await screen.findByRole('alert')).textContent).toBe('a video job is already in progress');
    expect(during).toEqual(['the video export']);
    expect(runningWork()).toEqual([]);
  });

  it('ignores the late answer for an image that was replaced, and keeps Export off until the info is in', async () => {
    const pending = new Map<string, (v: unknown) => void>();
    const { native, backend } = await imageEditor({
      'VideoService.GetMediaInfo': (a: unknown[]) => {
        const path = String(a[0]);
        if (path.endsWith('.wav')) return info({ duration: 5, hasAudio: true });
        return new Promise((resolve) => pending.set(path, resolve));
      },
    });
    await native('/in/first.png', 'Image');
    await native('/in/song.wav', 'Audio');
    // The Image zone waits for its first file's probe; the second comes by the editor area.
    const editor = document.querySelector('[data-editor=image]')!;
    await act(async () =>
      backend.events().deliver('files-dropped', { files: ['/in/second.png'], details: { attributes: { 'data-native-drop-id': editor.getAttribute('data-native-drop-id') } } }),
    );
    const button = await screen.findByRole('button', { name: 'Export Video' });
    expect((button as HTMLButtonElement).disabled).toBe(true);
    await act(async () => pending.get('/in/second.png')!(info({ width: 1080, height: 1920 })));
    await act(async () => pending.get('/in/first.png')!(info({ width: 1920, height: 1080 })));
    fireEvent.click(screen.getByRole('button', { name: /^9:16/ }));
    // The crop is computed on the second image (portrait), not on the stale landscape answer.
    await screen.findByText('Crop: 1080 x 1920 px → 1080 x 1920 px');
    expect((button as HTMLButtonElement).disabled).toBe(false);
  });

  it('drops the overlay when the shell takes a native drop the page saw coming', async () => {
    const { backend } = await imageEditor({});
    const editor = document.querySelector('[data-editor=image]')!;
    fireEvent.dragEnter(editor, { dataTransfer: { types: ['Files'], files: [] } });
    expect(screen.getByText('Drop image or audio file')).toBeTruthy();
    await act(async () => backend.events().deliver('files-dropped', { files: ['/in/x.txt'], details: null }));
    expect(screen.queryByText('Drop image or audio file')).toBeNull();
  });

  it('refuses a file of the wrong kind on each zone with one sentence, and keeps Export off', async () => {
    const { native } = await imageEditor({
      'VideoService.GetMediaInfo': (a: unknown[]) => {
        const path = String(a[0]);
        if (path.endsWith('.mp3')) return info({ duration: 30, hasAudio: true, audioOnly: true });
        if (path.endsWith('.jpg')) return info({ width: 4032, height: 3024, hasVideo: true });
        throw new Error('ffprobe failed: exit status 1');
      },
    });
    const cases: [string, string, string][] = [
      ['/in/song.mp3', 'Image', 'song.mp3 is a sound file — drop it on Audio'],
      ['/in/photo.jpg', 'Audio', 'photo.jpg is a picture — drop it on Image'],
      ['/in/notes.txt', 'Image', 'notes.txt cannot be read as a picture — choose a PNG, JPEG or WebP image'],
    ];
    for (const [path, zone, sentence] of cases) {
      await native(path, zone);
      const alert = await screen.findByRole('alert');
      expect(alert.querySelector('p')!.textContent).toBe(sentence);
    }
    // The probe's own text sits behind Details, never in the sentence.
    expect(screen.getByText('Details')).toBeTruthy();
    expect(screen.getByText('ffprobe failed: exit status 1')).toBeTruthy();
    // Nothing was taken: both zones are still empty.
    expect(screen.getAllByRole('button', { name: /^Select / })).toHaveLength(2);
  });

  it('sends several files dropped at once each to the slot that fits, and shows the output length', async () => {
    const { backend } = await imageEditor({});
    const editor = document.querySelector('[data-editor=image]')!;
    await act(async () =>
      backend.events().deliver('files-dropped', {
        files: ['/in/song.wav', '/in/pic.png'],
        details: { attributes: { 'data-native-drop-id': editor.getAttribute('data-native-drop-id') } },
      }),
    );
    await screen.findByText('pic.png');
    await screen.findByText('song.wav');
    await screen.findByText('The video will be 0:12 long.');
    expect((screen.getByRole('button', { name: 'Export Video' }) as HTMLButtonElement).disabled).toBe(false);
  });
});

describe('the Image + Audio sound', () => {
  it('sends fades only when set', async () => {
    const { backend, native } = await imageEditor({ 'VideoService.PickSaveLocation': '/out/v.mp4', 'VideoService.MakeVideoFromImage': '/out/v.mp4' });
    await native('/in/pic.png', 'Image');
    await native('/in/song.wav', 'Audio');
    expect(screen.queryByLabelText('Keep original sound')).toBeNull();
    const button = screen.getByRole('button', { name: 'Export Video' });
    await waitFor(() => expect((button as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(button);
    await screen.findByText('Exported!');
    fireEvent.change(screen.getByLabelText('Music fade out'), { target: { value: '2.5' } });
    fireEvent.click(button);
    await waitFor(() => expect(exportCalls(backend.calls)).toHaveLength(2));
    const [plain, faded] = exportCalls(backend.calls).map((c) => c.args[0] as Record<string, unknown>);
    expect(plain).not.toHaveProperty('fadeIn');
    expect(plain).not.toHaveProperty('fadeOut');
    expect(faded).toMatchObject({ fadeOut: 2.5 });
    expect(faded).not.toHaveProperty('fadeIn');
  });
});

async function audioEditor(video: Partial<MediaInfo> = { duration: 8, width: 640, height: 360, hasVideo: true, hasAudio: true }, songSeconds = 12.5) {
  const backend = installFakeBackend({
    'VideoService.GetMediaURL': (a: unknown[]) => `/_media/?path=${a[0]}`,
    'VideoService.GenerateWaveformData': () => [0.5, 1],
    'VideoService.GenerateVideoWaveformData': () => [0.5, 1],
    'VideoService.GetVideoThumbnail': '/tmp/thumb.jpg',
    'VideoService.GetFileDataURL': 'data:image/jpeg;base64,AA==',
    'VideoService.GetMediaInfo': (a: unknown[]) => (String(a[0]).endsWith('.wav') ? info({ duration: songSeconds, hasAudio: true, audioOnly: true }) : info(video)),
    'VideoService.PickSaveLocation': '/out/r.mp4',
    'VideoService.ReplaceVideoAudio': '/out/r.mp4',
  });
  const { EditorScreen } = await import('./EditorScreen');
  const { Providers } = await import('../../shared/providers');
  const { WorkProvider } = await import('../../shared/work');
  render(
    <Providers onHandoff={() => {}}>
      <WorkProvider active="replace-audio">
        <EditorScreen kind="video" handoff={null} onHandoffConsumed={() => {}} />
      </WorkProvider>
    </Providers>,
  );
  await waitFor(() => expect(document.querySelector('.editor[aria-busy]')).toBeNull());
  const native = nativeDrops(backend);
  const exportNow = async () => {
    const button = screen.getByRole('button', { name: 'Export Video' });
    await waitFor(() => expect((button as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(button);
    await screen.findByText('Exported!');
    return backend.calls.filter((c) => c.method === 'VideoService.ReplaceVideoAudio').map((c) => c.args[0] as Record<string, unknown>);
  };
  return { backend, native, exportNow };
}

const MIX_KEYS = ['keepOriginal', 'originalVolume', 'fadeIn', 'fadeOut', 'musicFill', 'ducking'];

describe('the Audio editor', () => {
  it('sends the podcast loudness with the video trim, and none of the mix fields when nothing is mixed', async () => {
    const { native, exportNow } = await audioEditor();
    await native('/in/clip.mp4', 'Video');
    await native('/in/song.wav', 'Audio');
    fireEvent.change(screen.getByLabelText('Loudness'), { target: { value: 'podcast' } });
    const [sent] = await exportNow();
    expect(sent).toMatchObject({ videoPath: '/in/clip.mp4', audioPath: '/in/song.wav', videoStart: 0, videoEnd: 8, loudness: 'podcast' });
    for (const key of MIX_KEYS) expect(sent).not.toHaveProperty(key);
  });

  it('keeps the original under the music with ducking, fades and a loop, and shows the length that gives', async () => {
    const { native, exportNow } = await audioEditor(undefined, 5);
    await native('/in/clip.mp4', 'Video');
    await native('/in/song.wav', 'Audio');
    // The 5 s song ends the 8 s video, until it loops.
    await waitFor(() => expect(screen.getByText(/The video will be/).textContent).toBe('The video will be 0:05 long.'));
    fireEvent.click(screen.getByLabelText('Keep original sound'));
    fireEvent.change(screen.getByLabelText('Original level'), { target: { value: '60' } });
    fireEvent.change(screen.getByLabelText('Ducking'), { target: { value: '70' } });
    fireEvent.change(screen.getByLabelText('Music fade in'), { target: { value: '1.5' } });
    fireEvent.change(screen.getByLabelText('Music fade out'), { target: { value: '2' } });
    fireEvent.change(screen.getByLabelText('Music shorter than the video'), { target: { value: 'loop' } });
    expect(screen.getByText(/The video will be/).textContent).toBe('The video will be 0:08 long.');
    expect(screen.getByRole('button', { name: 'Preview the mix' })).toBeTruthy();
    expect(screen.getByText(/Preview: the levels and fades as set, the ducking approximated/)).toBeTruthy();
    const [sent] = await exportNow();
    expect(sent).toMatchObject({ keepOriginal: true, originalVolume: 0.6, ducking: 0.7, fadeIn: 1.5, fadeOut: 2, musicFill: 'loop' });
  });

  it('exports the original sound alone, and says plainly when a video has none to keep', async () => {
    const { native, exportNow } = await audioEditor();
    await native('/in/clip.mp4', 'Video');
    fireEvent.click(screen.getByLabelText('Keep original sound'));
    expect(screen.queryByLabelText('Ducking')).toBeNull();
    const [sent] = await exportNow();
    expect(sent).toMatchObject({ videoPath: '/in/clip.mp4', audioPath: '', keepOriginal: true, originalVolume: 1 });
    expect(sent).not.toHaveProperty('ducking');
    cleanup();

    const silent = await audioEditor({ duration: 8, width: 640, height: 360, hasVideo: true, hasAudio: false });
    await silent.native('/in/quiet.mp4', 'Video');
    await silent.native('/in/song.wav', 'Audio');
    fireEvent.click(screen.getByLabelText('Keep original sound'));
    await screen.findByText('quiet.mp4 has no sound of its own — there is nothing to keep. Turn this off, or choose a video with sound.');
    expect((screen.getByRole('button', { name: 'Export Video' }) as HTMLButtonElement).disabled).toBe(true);
  });
});
