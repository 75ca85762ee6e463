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

async function banner(answers: Record<string, Answer>) {
  const backend = installFakeBackend({ 'UpdaterService.GetUpdateInfo': null, ...answers });
  const { connectEvents } = await import('../bridge/bridge');
  connectEvents();
  const { UpdateBanner } = await import('./UpdateBanner');
  render(<UpdateBanner />);
  return backend;
}

const MiB = 1048576;

describe('the update banner', () => {
  it('appears for the stored update at start, with the notes never rendered as markup', async () => {
    await banner({ 'UpdaterService.GetUpdateInfo': { version: '0.5.0', releaseNotes: '<img src=x onerror=alert(1)>' } });
    expect((await screen.findByTestId('update-banner')).textContent).toContain('Version 0.5.0 is available');
    expect(document.querySelector('img')).toBeNull();
    expect(screen.getByTestId('update-notes').textContent).toBe('<img src=x onerror=alert(1)>');
  });

  it('shows the notes of an update-available event as text', async () => {
    const backend = await banner({});
    await waitFor(() => expect(backend.calls.length).toBeGreaterThan(0));
    act(() => backend.events().deliver('updater:update-available', { version: '1.0.1', releaseNotes: '<b>Faster</b> exports' }));
    expect(screen.getByTestId('update-notes').textContent).toBe('<b>Faster</b> exports');
    expect(screen.getByTestId('update-banner').querySelector('b')).toBeNull();
  });

  it.each([
    [{ version: '1.2.3' }, '1.2.3'],
    [{ Version: '2.0' }, '2.0'],
    [{}, 'unknown'],
    [null, 'unknown'],
  ])('an update-available event %j shows version %s', async (payload, shown) => {
    const backend = await banner({});
    await waitFor(() => expect(backend.calls.length).toBeGreaterThan(0));
    expect(screen.queryByTestId('update-banner')).toBeNull();
    act(() => backend.events().deliver('updater:update-available', payload));
    expect(screen.getByTestId('update-banner').textContent).toContain(`Version ${shown} is available`);
  });

  it('downloads with progress, reads Installing... at 100, and offers Retry Update after a failure', async () => {
    let fail = true;
    const backend = await banner({
      'UpdaterService.DownloadAndApply': () => new Promise((_, reject) => setTimeout(() => fail && reject(new Error('digest mismatch')), 20)),
    });
    act(() => backend.events().deliver('updater:update-available', { version: '0.5.0' }));
    fireEvent.click(screen.getByRole('button', { name: 'Update Now' }));
    const action = screen.getByRole('button', { name: 'Downloading...' }) as HTMLButtonElement;
    expect(action.disabled).toBe(true);
    act(() => backend.events().deliver('updater:progress', { percentage: 99, downloaded: 50 * MiB, total: 100 * MiB }));
    expect(action.textContent).toBe('50.0 / 100.0 MB');
    act(() => backend.events().deliver('updater:progress', { percentage: 100 }));
    expect(action.textContent).toBe('Installing...');
    const retry = (await screen.findByRole('button', { name: 'Retry Update' })) as HTMLButtonElement;
    expect(retry.disabled).toBe(false);
    expect(screen.getByRole('alert').textContent).toBe('Update failed: digest mismatch');
    expect(console.error).toHaveBeenCalledWith('Update failed:', expect.any(Error));
    fail = false;
    fireEvent.click(retry);
    expect(backend.calls.filter((c) => c.method === 'UpdaterService.DownloadAndApply')).toHaveLength(2);
  });

  it('× hides it until the next announcement', async () => {
    const backend = await banner({ 'UpdaterService.GetUpdateInfo': { version: '0.5.0' } });
    await screen.findByTestId('update-banner');
    fireEvent.click(screen.getByRole('button', { name: 'Dismiss' }));
    expect(screen.queryByTestId('update-banner')).toBeNull();
    act(() => backend.events().deliver('updater:update-available', { version: '0.5.1' }));
    expect(screen.getByTestId('update-banner').textContent).toContain('0.5.1');
  });

  it('asks before stopping running work, naming it, and goes ahead only when told', async () => {
    const backend = await banner({ 'UpdaterService.GetUpdateInfo': { version: '0.5.0' }, 'UpdaterService.DownloadAndApply': () => new Promise(() => {}) });
    const { beginOnly, beginWork } = await import('../shared/runningWork');
    await screen.findByTestId('update-banner');
    const installs = () => backend.calls.filter((c) => c.method === 'UpdaterService.DownloadAndApply').length;
    const endExport = beginWork('the video export');
    const endRender = beginWork('the template render');
    const endGeneration = beginOnly('GenAIService', 'the AI generation');
    expect(endGeneration).not.toBeNull();

    fireEvent.click(screen.getByRole('button', { name: 'Update Now' }));
    expect(screen.getByRole('alertdialog').textContent).toContain(
      'Updating closes Reelvane and stops the video export, the template render and the AI generation. Update anyway?',
    );
    expect(installs()).toBe(0);
    fireEvent.click(screen.getByRole('button', { name: 'Keep Working' }));
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(installs()).toBe(0);

    // Finished work is no longer named; calling an end twice changes nothing.
    endRender();
    endRender();
    endGeneration?.();
    fireEvent.click(screen.getByRole('button', { name: 'Update Now' }));
    expect(screen.getByRole('alertdialog').textContent).toContain('stops the video export. Update anyway?');
    fireEvent.click(screen.getByRole('button', { name: 'Stop and Update' }));
    expect(installs()).toBe(1);
    expect(screen.queryByRole('alertdialog')).toBeNull();
    endExport();
  });

  it('installs at once when nothing runs', async () => {
    const backend = await banner({ 'UpdaterService.GetUpdateInfo': { version: '0.5.0' }, 'UpdaterService.DownloadAndApply': () => new Promise(() => {}) });
    const { beginOnly } = await import('../shared/runningWork');
    await screen.findByTestId('update-banner');
    const endGeneration = beginOnly('RunwayService', 'the AI generation');
    expect(endGeneration).not.toBeNull();
    endGeneration?.();
    fireEvent.click(screen.getByRole('button', { name: 'Update Now' }));
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(backend.calls.filter((c) => c.method === 'UpdaterService.DownloadAndApply')).toHaveLength(1);
  });

  it.each([
    [[], ''],
    [['the video export'], 'the video export'],
    [['a', 'b'], 'a and b'],
    [['a', 'b', 'c'], 'a, b and c'],
  ])('workList %j reads %j', async (items, text) => {
    const { workList } = await import('./UpdateBanner');
    expect(workList(items)).toBe(text);
  });
});
