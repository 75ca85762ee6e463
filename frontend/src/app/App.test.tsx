import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBackend, type Answer } from '../test/fakeBackend';

class NoResize {
  observe() {}
  disconnect() {}
}

beforeEach(() => {
  vi.resetModules();
  vi.useFakeTimers({ shouldAdvanceTime: true });
  vi.stubGlobal('ResizeObserver', NoResize);
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

async function app(answers: Record<string, Answer>) {
  const backend = installFakeBackend({ 'FFmpegService.GetStatus': { available: true, state: 'ready' }, 'PreferencesService.GetVersion': '1.2.3', ...answers });
  const { App } = await import('./App');
  render(<App />);
  return backend;
}

const tab = (name: string) => screen.getByRole('tab', { name }) as HTMLButtonElement;

describe('the frame', () => {
  it('enables AI Generate once the demo state arrives and shows the version', async () => {
    await app({ 'DemoService.GetState': { active: false } });
    expect(screen.getAllByRole('tab').map((t) => t.textContent)).toEqual(['Image + Audio', 'Audio', 'AI Generate', 'Templates', 'Queue', 'Settings']);
    await screen.findByText('v1.2.3');
    await waitFor(() => expect(tab('AI Generate').disabled).toBe(false));
  });

  it('keeps AI Generate disabled when the demo state fails', async () => {
    const backend = await app({
      'DemoService.GetState': () => {
        throw new Error('no fixtures');
      },
    });
    await waitFor(() => expect(backend.calls.some((c) => c.method === 'DemoService.GetState')).toBe(true));
    await screen.findByText('v1.2.3');
    expect(tab('AI Generate').disabled).toBe(true);
  });

  it('switches screens: the editors after the transition, Settings at once, only the shown one mounted', async () => {
    await app({ 'DemoService.GetState': { active: false }, 'PreferencesService.GetAPIKeyStatus': { google: true, runway: false } });
    fireEvent.click(tab('Audio'));
    expect(tab('Audio').getAttribute('aria-selected')).toBe('true');
    await act(async () => vi.advanceTimersByTime(250));
    expect(screen.getByRole('button', { name: 'Select Video' })).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Select Image' })).toBeNull();
    fireEvent.click(tab('Settings'));
    expect(screen.getByRole('heading', { name: 'Settings' })).toBeTruthy();
    await screen.findByText('Configured (masked)');
    expect(screen.queryByRole('button', { name: 'Select Video' })).toBeNull();
  });

  it('keeps a screen with running work mounted while hidden, and until it is seen after the work ended', async () => {
    await app({ 'DemoService.GetState': { active: false } });
    const { beginWork } = await import('../shared/runningWork');
    const mounted = () => document.getElementById('screen-image-to-video');
    await screen.findByRole('button', { name: 'Select Image' });
    const end = beginWork('the video export', 'image-to-video');
    fireEvent.click(tab('Settings'));
    expect(mounted()?.hidden).toBe(true);
    // Work of another screen keeps only that one.
    const endOther = beginWork('the template render', 'templates');
    fireEvent.click(tab('Audio'));
    await act(async () => vi.advanceTimersByTime(250));
    expect(mounted()?.hidden).toBe(true);
    endOther();
    end();
    // Ended while hidden: still there until the user has seen it.
    fireEvent.click(tab('Settings'));
    expect(mounted()?.hidden).toBe(true);
    fireEvent.click(tab('Image + Audio'));
    await act(async () => vi.advanceTimersByTime(250));
    expect(mounted()?.hidden).toBe(false);
    fireEvent.click(tab('Settings'));
    expect(mounted()).toBeNull();
  });
});
