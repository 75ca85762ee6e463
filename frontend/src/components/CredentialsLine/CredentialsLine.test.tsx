import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeBackend } from '../../test/fakeBackend';
import { CredentialsLine } from './CredentialsLine';
import { CredentialsSettings } from '../../features/settings/CredentialsSettings';

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

const valid = {
  file: '/out/a.mp4',
  credentials: {
    status: 'valid',
    summary: 'Signed by Reelvane installation.',
    signer: 'Reelvane installation content credentials',
    generator: 'Reelvane 1.2',
    ai: true,
    actions: ['c2pa.created', 'c2pa.placed'],
    ingredients: [{ title: 'source-1.png', hash: 'ab', has_credentials: true, credentials_valid: false }],
    problems: [],
  },
  receipt: { status: 'valid', problem: '' },
};

describe('the Credentials line', () => {
  it.each([
    [valid, 'valid', 'Signed by Reelvane installation content credentials · AI-generated content'],
    [{ ...valid, credentials: { ...valid.credentials, status: 'invalid' } }, 'invalid', 'Invalid — the file changed after it was signed'],
    [{ ...valid, receipt: { status: 'invalid', problem: 'changed' } }, 'invalid', 'Invalid — the file changed after it was signed'],
    [{ ...valid, credentials: { ...valid.credentials, status: 'none' } }, 'none', 'None embedded (receipt only)'],
  ])('shows the verdict (%#)', async (answer, state, text) => {
    const backend = installFakeBackend({ 'VideoService.CheckCredentials': answer });
    const { container } = render(<CredentialsLine path="/out/a.mp4" />);
    await waitFor(() => expect(container.querySelector('summary strong')?.textContent).toBe(text));
    expect(container.querySelector('.credentials-line')?.getAttribute('data-credentials')).toBe(state);
    expect(backend.calls).toEqual([{ method: 'VideoService.CheckCredentials', args: ['/out/a.mp4'] }]);
  });

  it('lists the details and the ingredients', async () => {
    installFakeBackend({ 'VideoService.CheckCredentials': valid });
    render(<CredentialsLine path="/out/a.mp4" />);
    expect(await screen.findByText('source-1.png (its credentials are invalid)')).toBeTruthy();
    expect(screen.getByText('Reelvane 1.2')).toBeTruthy();
    expect(screen.getByText('Matches the file')).toBeTruthy();
  });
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
