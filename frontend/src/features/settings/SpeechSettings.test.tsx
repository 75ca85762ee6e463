import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeBackend } from '../../test/fakeBackend';
import { SpeechSettings } from './SpeechSettings';

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

const models = [
  { name: 'tiny', repository: 'openai/whisper-tiny', downloadBytes: 151899205, present: true, path: '/m/ggml-tiny.bin' },
  { name: 'base', repository: 'openai/whisper-base', downloadBytes: 291241469, present: false, path: '/m/ggml-base.bin' },
];

describe('the speech settings', () => {
  it('shows the model and folder, and saves both', async () => {
    const backend = installFakeBackend({
      'TranscriptionService.GetState': { model: 'base', modelsFolder: '/m', defaultModel: 'base', models },
      'TranscriptionService.SetSettings': (args: unknown[]) => ({ ...(args[0] as object), defaultModel: 'base', models }),
    });
    render(<SpeechSettings />);
    const select = (await screen.findByLabelText('Model')) as HTMLSelectElement;
    expect(select.value).toBe('base');
    expect(Array.from(select.options).map((o) => o.textContent)).toEqual(['tiny — 144 MB, downloaded', 'base (recommended) — 277 MB']);
    fireEvent.change(select, { target: { value: 'tiny' } });
    fireEvent.change(screen.getByLabelText('Models folder'), { target: { value: ' /data/models ' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save speech settings' }));
    await waitFor(() => expect(screen.getByRole('status').textContent).toBe('Saved.'));
    expect(backend.calls.find((c) => c.method === 'TranscriptionService.SetSettings')?.args).toEqual([{ model: 'tiny', modelsFolder: '/data/models' }]);
  });

  it('says why a folder was refused', async () => {
    installFakeBackend({
      'TranscriptionService.GetState': { model: 'base', modelsFolder: '/m', defaultModel: 'base', models },
      'TranscriptionService.SetSettings': () => {
        throw new Error('the models folder must be a full path');
      },
    });
    render(<SpeechSettings />);
    fireEvent.change(await screen.findByLabelText('Models folder'), { target: { value: 'models' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save speech settings' }));
    await waitFor(() => expect(screen.getByRole('status').textContent).toContain('the models folder must be a full path'));
  });
});
