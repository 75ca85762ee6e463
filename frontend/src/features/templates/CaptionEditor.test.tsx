import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBackend, type Answer } from '../../test/fakeBackend';

vi.setConfig({ testTimeout: 30000 });

beforeEach(() => {
  vi.resetModules();
});
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

const word = (text: string, start: number, end: number) => ({ text, start, end, probability: 0.9 });
const transcript = {
  language: 'en',
  duration: 20,
  words: [word('Hello', 1, 1.4), word('world.', 1.5, 2), word('Again', 3, 3.5)],
  segments: [],
  model: 'base',
  modelSha256: 'ab'.repeat(32),
};
const lines = [
  { start: 1, end: 2, words: transcript.words.slice(0, 2) },
  { start: 3, end: 3.5, words: transcript.words.slice(2) },
];
const state = (present: boolean) => ({
  model: 'base',
  modelsFolder: '/home/u/.config/reelvane/speech/models',
  defaultModel: 'base',
  models: [{ name: 'base', repository: 'openai/whisper-base', downloadBytes: 291241469, present, path: '/m/ggml-base.bin' }],
});

async function captionScreen(answers: Record<string, Answer>) {
  const backend = installFakeBackend({
    'VideoService.GetMediaInfo': { duration: 20, width: 1080, height: 1920, hasAudio: true, hasVideo: true, audioOnly: false },
    'TranscriptionService.GetState': state(true),
    'TranscriptionService.Transcribe': transcript,
    'TranscriptionService.MakeCaptions': lines,
    'TranscriptionService.SaveCaptions': { vtt: '/data/speech/captions/c.vtt', srt: '/data/speech/captions/c.srt' },
    ...answers,
  });
  const { TemplatesScreen } = await import('./TemplatesScreen');
  const { WorkProvider } = await import('../../shared/work');
  const { QueueProvider } = await import('../../shared/queue');
  render(
    <WorkProvider active="templates">
      <QueueProvider>
      <TemplatesScreen />
      </QueueProvider>
    </WorkProvider>,
  );
  // The saved work (none here) is asked for first.
  await waitFor(() => expect(document.querySelector('.tpl-screen[aria-busy]')).toBeNull());
  fireEvent.click(screen.getByRole('button', { name: /^Animated Caption/ }));
  const target = document.querySelector('.tpl-drop-target')!;
  await act(async () =>
    backend.events().deliver('files-dropped', {
      files: ['/clips/talk.mp4'],
      details: { attributes: { 'data-native-drop-id': target.getAttribute('data-native-drop-id') } },
    }),
  );
  return backend;
}

describe('captions from the speech', () => {
  it('lasts as long as the video, transcribes, edits and renders with the saved captions', async () => {
    const backend = await captionScreen({});
    await waitFor(() => expect(screen.getByText('20.0s')).toBeTruthy());
    fireEvent.click(screen.getByRole('button', { name: 'From the speech' }));
    fireEvent.click(screen.getByRole('button', { name: 'Transcribe the speech' }));
    await waitFor(() => expect(screen.getByRole('list', { name: 'Caption lines' })).toBeTruthy());
    expect(backend.calls.find((c) => c.method === 'TranscriptionService.Transcribe')?.args).toEqual(['/clips/talk.mp4', 'auto']);
    // Fix a word, then merge the two lines.
    const second = screen.getByRole('textbox', { name: 'Word 2 of line 1' });
    fireEvent.change(second, { target: { value: 'world!' } });
    fireEvent.blur(second);
    fireEvent.click(screen.getByRole('button', { name: 'Merge line 1 with the next' }));
    expect(screen.getAllByRole('listitem')).toHaveLength(1);
    fireEvent.click(screen.getByRole('button', { name: 'Use these captions' }));
    await waitFor(() => expect(screen.getByRole('button', { name: 'Captions in use' })).toBeTruthy());
    const saved = backend.calls.find((c) => c.method === 'TranscriptionService.SaveCaptions')!;
    const savedLines = saved.args[0] as { words: { text: string }[] }[];
    expect(savedLines.map((l) => l.words.map((w) => w.text))).toEqual([['Hello', 'world!', 'Again']]);
    expect(saved.args.slice(1)).toEqual(['en', 'base', 'ab'.repeat(32)]);
    // The render uses the saved file and the video's length.
    fireEvent.click(screen.getByRole('button', { name: 'Render to MP4' }));
    fireEvent.click(screen.getByRole('button', { name: 'Render' }));
    await waitFor(() => expect(backend.calls.some((c) => c.method === 'TemplateService.Render')).toBe(true));
    const request = backend.calls.find((c) => c.method === 'TemplateService.Render')!.args[0] as {
      assets: Record<string, string>;
      durationInFrames: number;
    };
    expect(request.assets.subtitlePath).toBe('/data/speech/captions/c.vtt');
    expect(request.durationInFrames).toBe(600);
  });

  it('offers the model download first, and says plainly when there is no speech', async () => {
    let present = false;
    const backend = await captionScreen({
      'TranscriptionService.GetState': () => state(present),
      'TranscriptionService.DownloadModel': () => {
        present = true;
        return '/m/ggml-base.bin';
      },
      'TranscriptionService.Transcribe': { ...transcript, words: [] },
    });
    fireEvent.click(screen.getByRole('button', { name: 'From the speech' }));
    await waitFor(() => expect(screen.getByText(/The base speech model \(.*\) is not downloaded yet/)).toBeTruthy());
    expect((screen.getByRole('button', { name: 'Transcribe the speech' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: 'Download the base model' }));
    await waitFor(() => expect((screen.getByRole('button', { name: 'Transcribe the speech' }) as HTMLButtonElement).disabled).toBe(false));
    expect(backend.calls.find((c) => c.method === 'TranscriptionService.DownloadModel')?.args).toEqual(['base']);
    fireEvent.click(screen.getByRole('button', { name: 'Transcribe the speech' }));
    await waitFor(() => expect(screen.getByText('No speech was found in talk.mp4.')).toBeTruthy());
    expect(screen.queryByRole('list', { name: 'Caption lines' })).toBeNull();
  });

  it('aligns the typed caption to the speech', async () => {
    const backend = await captionScreen({ 'TranscriptionService.AlignText': (args: unknown[]) => ({ ...transcript, words: [word(String(args[0]), 1, 2)] }) });
    fireEvent.click(screen.getByRole('button', { name: 'Align my text' }));
    fireEvent.click(screen.getByRole('button', { name: 'Align to the speech' }));
    await waitFor(() => expect(backend.calls.some((c) => c.method === 'TranscriptionService.MakeCaptions')).toBe(true));
    const aligned = backend.calls.find((c) => c.method === 'TranscriptionService.AlignText')!;
    expect(aligned.args[0]).toBe('Animated captions made with Reelvane');
    const made = backend.calls.find((c) => c.method === 'TranscriptionService.MakeCaptions')!.args[0] as { words: { text: string }[] };
    expect(made.words[0].text).toBe('Animated captions made with Reelvane');
  });
});
