import { cleanup, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeBackend } from '../../test/fakeBackend';
import { CredentialsLine } from './CredentialsLine';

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
