import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBackend } from '../../test/fakeBackend';
import { pickerFilter } from './pickerFilter';
import { MAX_WEB_DROP_BYTES } from './webDrop';

const IMAGE = { 'image/*': ['.png', '.jpg', '.jpeg', '.webp'] };

beforeEach(() => vi.resetModules());
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

async function twoZones(answers: Record<string, unknown> = {}) {
  const backend = installFakeBackend(answers);
  const { FileDropZone } = await import('./FileDropZone');
  const dropped: string[] = [];
  const zone = (label: string) => (
    <FileDropZone label={label} accept={IMAGE} path="" name="" icon="image" onClear={() => {}} onDrop={async (p, n) => void dropped.push(`${label}:${p}:${n}`)} />
  );
  const view = render(
    <>
      {zone('Image')}
      {zone('Audio')}
    </>,
  );
  return { backend, dropped, view };
}

describe('FileDropZone', () => {
  it('builds the picker filter from the label and the extensions', () => {
    expect(pickerFilter('Image', IMAGE)).toBe('Image (*.png;*.jpg;*.jpeg;*.webp)');
  });

  it('takes a native drop only when it is aimed at its own identifier', async () => {
    const { backend, dropped, view } = await twoZones();
    const zones = view.container.querySelectorAll('[data-native-drop-id]');
    const audioId = zones[1].getAttribute('data-native-drop-id');
    expect(zones[0].getAttribute('data-native-drop-id')).not.toBe(audioId);
    await act(async () => backend.events().deliver('files-dropped', { files: ['/m/song.mp3', '/m/other.mp3'], details: { attributes: { 'data-native-drop-id': audioId } } }));
    await act(async () => backend.events().deliver('files-dropped', { files: [], details: { attributes: { 'data-native-drop-id': audioId } } }));
    await act(async () => backend.events().deliver('files-dropped', { files: ['/m/x.png'], details: null }));
    expect(dropped).toEqual(['Audio:/m/song.mp3:song.mp3']);
  });

  it('opens the picker with the title and filter, and ignores an empty answer', async () => {
    const { backend, dropped } = await twoZones({ 'VideoService.PickFile': (args: unknown[]) => (args[0] === 'Select Image' ? '/p/pic.png' : '') });
    fireEvent.click(screen.getByRole('button', { name: 'Select Image' }));
    await waitFor(() => expect(dropped).toEqual(['Image:/p/pic.png:pic.png']));
    expect(backend.calls[0]).toEqual({ method: 'VideoService.PickFile', args: ['Select Image', 'Image (*.png;*.jpg;*.jpeg;*.webp)'] });
    fireEvent.click(screen.getByRole('button', { name: 'Select Audio' }));
    await waitFor(() => expect(backend.calls).toHaveLength(2));
    expect(dropped).toHaveLength(1);
  });

  it('saves a web drop through the backend and refuses one over the limit with a message', async () => {
    const { backend, dropped } = await twoZones({ 'VideoService.SaveDroppedFile': (args: unknown[]) => `/tmp/drops/${args[0]}` });
    const small = new File([new Uint8Array([1, 2, 3])], 'a.png');
    const zone = screen.getByRole('group', { name: 'Image' });
    fireEvent.drop(zone, { dataTransfer: { types: ['Files'], files: [small] } });
    await waitFor(() => expect(dropped).toEqual(['Image:/tmp/drops/a.png:a.png']));
    expect(backend.calls[0].args).toEqual(['a.png', 'AQID']);

    const huge = new File([], 'huge.png');
    Object.defineProperty(huge, 'size', { value: MAX_WEB_DROP_BYTES + 1 });
    vi.spyOn(console, 'error').mockImplementation(() => {});
    fireEvent.drop(zone, { dataTransfer: { types: ['Files'], files: [huge] } });
    expect((await screen.findByRole('alert')).textContent).toMatch(/huge\.png is too large to drop here \(the limit is \d+ MB\)/);
    expect(backend.calls).toHaveLength(1);
  });

  it('shows Loading with the name while the drop handler runs, then the file with a remove button', async () => {
    installFakeBackend({});
    const { FileDropZone } = await import('./FileDropZone');
    let finish: (() => void) | null = null;
    const cleared = vi.fn();
    const view = render(
      <FileDropZone label="Image" accept={IMAGE} path="" name="" icon="image" onClear={cleared} onDrop={() => new Promise<void>((r) => (finish = r))} />,
    );
    const zone = screen.getByRole('group', { name: 'Image' });
    fireEvent.drop(zone, { dataTransfer: { types: ['Files'], files: [new File([], 'b.png')] } });
    // "Loading" shows while the file is saved too: wait for the handler itself.
    await waitFor(() => expect(finish).not.toBeNull());
    expect(zone.textContent).toContain('Loading b.png');
    await act(async () => finish!());
    view.rerender(<FileDropZone label="Image" accept={IMAGE} path="/x/b.png" name="b.png" icon="image" onClear={cleared} onDrop={async () => {}} />);
    fireEvent.click(screen.getByRole('button', { name: 'Remove b.png' }));
    expect(cleared).toHaveBeenCalledOnce();
  });
});
