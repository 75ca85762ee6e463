import { act, cleanup, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBackend } from '../../test/fakeBackend';

beforeEach(() => vi.resetModules());
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

describe('EventProgressBar', () => {
  it('stays hidden until its event, shows the clamped rounded percent, hides on done and calls back', async () => {
    const backend = installFakeBackend({});
    const { EventProgressBar } = await import('./EventProgressBar');
    const done = vi.fn();
    render(<EventProgressBar eventName="speech:progress" onComplete={done} label="Render progress" />);
    expect(screen.queryByRole('progressbar')).toBeNull();
    act(() => backend.events().deliver('video:progress', { percent: 50 }));
    expect(screen.queryByRole('progressbar')).toBeNull();
    for (const [sent, shown] of [
      [12.4, '12'],
      [150, '100'],
      [-3, '0'],
      [undefined, '0'],
    ] as const) {
      act(() => backend.events().deliver('speech:progress', { percent: sent }));
      const bar = screen.getByRole('progressbar', { name: 'Render progress' });
      expect(bar.getAttribute('aria-valuenow')).toBe(shown);
      expect(bar.textContent).toContain(`${shown}%`);
    }
    act(() => backend.events().deliver('speech:progress', { percent: 100, done: true }));
    expect(screen.queryByRole('progressbar')).toBeNull();
    expect(done).toHaveBeenCalledOnce();
  });
});
