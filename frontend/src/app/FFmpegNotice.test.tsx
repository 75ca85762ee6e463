import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBackend, type Answer } from '../test/fakeBackend';

beforeEach(() => {
  vi.resetModules();
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const missing = { available: false, state: 'missing', searched: ['/opt/reelvane', '/home/u/.config/reelvane/bin'], warnings: null };
const ready = { available: true, state: 'ready', ffmpegPath: '/usr/bin/ffmpeg', searched: null, warnings: null };

async function notice(answers: Record<string, Answer>) {
  const backend = installFakeBackend(answers);
  const { Providers } = await import('../shared/providers');
  const { FFmpegNotice } = await import('./FFmpegNotice');
  render(
    <Providers onHandoff={() => {}}>
      <FFmpegNotice />
    </Providers>,
  );
  return backend;
}

describe('the FFmpeg notice', () => {
  it('shows the message and the searched places; Dismiss keeps it away through later statuses', async () => {
    const backend = await notice({ 'FFmpegService.GetStatus': missing });
    await screen.findByText('FFmpeg was not found, so videos cannot be generated yet.');
    expect(screen.getByText('/opt/reelvane').tagName).toBe('CODE');
    fireEvent.click(screen.getByRole('button', { name: 'Dismiss' }));
    expect(screen.queryByText('FFmpeg unavailable')).toBeNull();
    act(() => backend.events().deliver('ffmpeg:status', { ...missing, state: 'error', error: 'probe failed' }));
    expect(screen.queryByText('FFmpeg unavailable')).toBeNull();
  });

  it('ignores an empty status event and goes away when FFmpeg becomes ready', async () => {
    const backend = await notice({ 'FFmpegService.GetStatus': missing });
    await screen.findByText('FFmpeg unavailable');
    act(() => backend.events().deliver('ffmpeg:status', {}));
    expect(screen.getByText('FFmpeg unavailable')).toBeTruthy();
    act(() => backend.events().deliver('ffmpeg:status', ready));
    expect(screen.queryByText('FFmpeg unavailable')).toBeNull();
  });

  it('downloads with progress, then re-detects and stores the new status', async () => {
    let finish = () => {};
    const statuses = [missing, ready];
    const backend = await notice({
      'FFmpegService.GetStatus': () => statuses.shift(),
      'FFmpegService.DownloadFFmpeg': () => new Promise<void>((r) => (finish = r)),
      'FFmpegService.Redetect': null,
    });
    fireEvent.click(await screen.findByRole('button', { name: 'Download FFmpeg' }));
    await waitFor(() => expect(screen.queryByRole('button', { name: 'Download FFmpeg' })).toBeNull());
    act(() => backend.events().deliver('ffmpeg:download-progress', { percent: 41.6 }));
    expect(screen.getByText('42%')).toBeTruthy();
    await act(async () => finish());
    await waitFor(() => expect(screen.queryByText('FFmpeg unavailable')).toBeNull());
    expect(backend.calls.map((c) => c.method)).toEqual(['FFmpegService.GetStatus', 'FFmpegService.DownloadFFmpeg', 'FFmpegService.Redetect', 'FFmpegService.GetStatus']);
  });

  it.each([
    ['the error text', 'checksum mismatch for ffmpeg', 'checksum mismatch for ffmpeg'],
    ['the fallback for an empty error', '', 'Download failed. Check your connection and try again.'],
  ])('shows %s when the download fails', async (_n, error, shown) => {
    await notice({
      'FFmpegService.GetStatus': missing,
      'FFmpegService.DownloadFFmpeg': () => {
        throw new Error(error);
      },
    });
    fireEvent.click(await screen.findByRole('button', { name: 'Download FFmpeg' }));
    await screen.findByText(shown);
    expect(screen.getByRole('button', { name: 'Download FFmpeg' })).toBeTruthy();
  });
});
