import { act, cleanup, render, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBackend } from '../../test/fakeBackend';

beforeEach(() => vi.resetModules());
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('VideoResult', () => {
  it('never plays the previous video under a new path, and shows a failure only for its own path', async () => {
    const pending = new Map<string, { resolve: (u: string) => void; reject: (e: Error) => void }>();
    installFakeBackend({
      'VideoService.GetMediaURL': (args: unknown[]) =>
        new Promise((resolve, reject) => pending.set(args[0] as string, { resolve, reject })),
    });
    const { VideoResult } = await import('./Results');
    const view = render(<VideoResult path="/omni/a/omni_1.mp4" prompt="p" onUse={() => {}} />);
    await waitFor(() => expect(pending.has('/omni/a/omni_1.mp4')).toBe(true));
    await act(async () => pending.get('/omni/a/omni_1.mp4')!.resolve('/_media/first'));
    const video = () => view.container.querySelector('video.ai-video');
    expect(video()?.getAttribute('src')).toBe('/_media/first');
    expect(video()?.getAttribute('data-result-path')).toBe('/omni/a/omni_1.mp4');

    // A new path: until its own address arrives, no player, and the old player
    // is never relabelled with the new path (not even for one commit).
    const observer = new MutationObserver(() => {});
    observer.observe(view.container, { subtree: true, attributes: true, attributeFilter: ['data-result-path', 'src'] });
    view.rerender(<VideoResult path="/omni/b/omni_2.mp4" prompt="p" onUse={() => {}} />);
    expect(observer.takeRecords().map((r) => `${r.attributeName}: ${(r.target as Element).getAttribute(r.attributeName!)}`)).toEqual([]);
    observer.disconnect();
    expect(video()).toBeNull();
    expect(view.container.textContent).toContain('Loading video...');
    await waitFor(() => expect(pending.has('/omni/b/omni_2.mp4')).toBe(true));
    await act(async () => pending.get('/omni/b/omni_2.mp4')!.reject(new Error('not allowed')));
    expect(view.container.textContent).toContain('not allowed');

    // The failure stays with its path.
    view.rerender(<VideoResult path="/omni/c/omni_3.mp4" prompt="p" onUse={() => {}} />);
    expect(view.container.textContent).not.toContain('not allowed');
    await waitFor(() => expect(pending.has('/omni/c/omni_3.mp4')).toBe(true));
    await act(async () => pending.get('/omni/c/omni_3.mp4')!.resolve('/_media/third'));
    expect(video()?.getAttribute('src')).toBe('/_media/third');
    expect(video()?.getAttribute('data-result-path')).toBe('/omni/c/omni_3.mp4');
  });
});
