// The FFmpeg notice with ffmpeg hidden from PATH, and the Settings page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { screenshot, withApp } from './support.mjs';

test('without ffmpeg on PATH the notice explains, checks again, and stays away once dismissed', () =>
  withApp({ env: { PATH: '/nonexistent-reelvane-path' } }, async ({ page }) => {
    const notice = page.getByRole('status').filter({ hasText: 'FFmpeg unavailable' });
    await notice.waitFor({ timeout: 60000 });
    await notice.getByText('FFmpeg was not found, so videos cannot be generated yet.').waitFor();
    assert.equal(await notice.getByRole('button', { name: 'Download FFmpeg' }).isVisible(), true);
    await notice.getByText('Details').click();
    assert.ok((await notice.locator('code').count()) > 0, 'the searched locations are listed');
    await screenshot(page, 'ffmpeg-notice');

    await page.getByRole('tab', { name: 'Settings' }).click();
    await page.getByText('FFmpeg: Missing').waitFor();
    await page.getByText('sudo apt install ffmpeg').first().waitFor();
    await page.getByRole('tab', { name: 'Image + Audio' }).click();

    await notice.getByRole('button', { name: 'Check again' }).click();
    await notice.getByText('FFmpeg was not found, so videos cannot be generated yet.').waitFor();
    await notice.getByRole('button', { name: 'Dismiss' }).click();
    await notice.waitFor({ state: 'detached' });
    // A later status (another detection) does not bring it back.
    await page.getByRole('tab', { name: 'Settings' }).click();
    await page.getByRole('button', { name: 'Check FFmpeg again' }).click();
    await page.getByText('FFmpeg: Missing').waitFor();
    await page.waitForTimeout(500);
    assert.equal(await page.getByText('FFmpeg unavailable').count(), 0);
  }));

test('Settings: installation status, notices fetched once, the AI media notes', () =>
  withApp({}, async ({ page }) => {
    const noticeFetches = [];
    page.on('request', (r) => {
      if (r.url().endsWith('/legal/THIRD_PARTY_NOTICES.txt')) noticeFetches.push(r.url());
    });
    await page.getByRole('tab', { name: 'Settings' }).click();
    await page.getByRole('heading', { name: 'Settings' }).waitFor();
    await page.getByText('FFmpeg: Available').waitFor({ timeout: 60000 });
    await page.getByText(/^Google API key: (Configured \(masked\)|Not configured)$/).waitFor();
    await page.getByText(/^Runway API key: (Configured \(masked\)|Not configured)$/).waitFor();
    assert.equal(await page.getByText('FFmpeg unavailable').count(), 0, 'no notice while FFmpeg is ready');

    const notices = page.locator('details', { hasText: 'Third-party licenses and notices' });
    await notices.locator('summary').click();
    const block = notices.locator('pre');
    await page.waitForFunction((el) => el.textContent !== 'Loading packaged notices…', await block.elementHandle());
    const text = await block.textContent();
    assert.ok(text.length > 0);
    await notices.locator('summary').click();
    await notices.locator('summary').click();
    // Leaving the page and coming back keeps the text without fetching again.
    await page.getByRole('tab', { name: 'Image + Audio' }).click();
    await page.getByRole('tab', { name: 'Settings' }).click();
    await page.locator('details', { hasText: 'Third-party licenses and notices' }).locator('summary').click();
    await page.locator('details pre').filter({ hasText: text.slice(0, 40) }).waitFor();
    assert.equal(noticeFetches.length, 1, 'the notices are fetched once');

    const credentials = page.locator('.settings-credentials');
    await credentials.getByText(/unknown signer/).waitFor();
    assert.equal(await credentials.getByRole('checkbox').isChecked(), true, 'embedding is on by default');
    await credentials.scrollIntoViewIfNeeded();
    await screenshot(page, 'settings-credentials');

    await page.getByText('AI media: provenance, rights and disclosure').click();
    await page.getByText(/^Generated media is synthetic\./).waitFor();
    await screenshot(page, 'settings');
  }));
