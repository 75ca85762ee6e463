import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeBackend } from '../../test/fakeBackend';
import { CredentialsSettings } from './CredentialsSettings';

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

describe('the content credentials settings', () => {
  it('turns embedding off and shows the unknown-signer sentence', async () => {
    const backend = installFakeBackend({
      'PreferencesService.GetCredentialsSettings': { embed: true, ownCertificate: false, signer: '', note: 'Other apps will show "unknown signer".' },
      'PreferencesService.SetEmbedCredentials': null,
    });
    render(<CredentialsSettings />);
    expect(await screen.findByText('Other apps will show "unknown signer".')).toBeTruthy();
    const box = screen.getByRole('checkbox') as HTMLInputElement;
    await waitFor(() => expect(box.disabled).toBe(false));
    expect(box.checked).toBe(true);
    fireEvent.click(box);
    await waitFor(() => expect(box.checked).toBe(false));
    expect(backend.calls.find((c) => c.method === 'PreferencesService.SetEmbedCredentials')?.args).toEqual([false]);
  });

  it('uses the chosen certificate and key, and says why one is refused', async () => {
    const picks = ['/me/cert.pem', '/me/key.pem'];
    const backend = installFakeBackend({
      'PreferencesService.GetCredentialsSettings': { embed: true, ownCertificate: false, signer: '', note: 'n' },
      'VideoService.PickFile': () => picks.shift() ?? '',
      'PreferencesService.SetSigningCertificate': () => {
        throw new Error('the key does not belong to the certificate');
      },
    });
    render(<CredentialsSettings />);
    // The buttons wait for the settings.
    await screen.findByText('This computer’s own certificate');
    fireEvent.click(screen.getByRole('button', { name: 'Choose certificate…' }));
    await screen.findByRole('button', { name: 'Certificate: /me/cert.pem' });
    fireEvent.click(screen.getByRole('button', { name: 'Choose private key…' }));
    await screen.findByRole('button', { name: 'Key: /me/key.pem' });
    const use = screen.getByRole('button', { name: 'Use my certificate' }) as HTMLButtonElement;
    expect(use.disabled).toBe(false);
    fireEvent.click(use);
    await waitFor(() => expect(screen.getByRole('status').textContent).toContain('the key does not belong to the certificate'));
    expect(backend.calls.find((c) => c.method === 'PreferencesService.SetSigningCertificate')?.args).toEqual(['/me/cert.pem', '/me/key.pem']);
  });
});
