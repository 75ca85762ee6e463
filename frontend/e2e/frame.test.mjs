// Drives the real `reelvane --headless` with Debian's Chromium through Playwright.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { launchChromium, startReelvane } from './support.mjs';

test('the frame loads, talks to the backend and hears events', async () => {
  const app = await startReelvane();
  const browser = await launchChromium();
  try {
    const page = await browser.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(app.url);
    assert.equal(new URL(page.url()).search, '', 'the token is exchanged for a cookie and leaves the address');
    assert.equal(await page.title(), 'Reelvane');
    const tabs = await page.getByRole('tab').allTextContents();
    assert.deepEqual(tabs, ['Image + Audio', 'Audio', 'AI Generate', 'Templates', 'Queue', 'Settings']);
    // DemoService answered, so AI Generate is enabled.
    await page.getByRole('tab', { name: 'AI Generate' }).waitFor();
    await page.waitForFunction(() => !document.querySelectorAll('[role=tab]')[2].disabled);
    // The FFmpeg status arrives (by the answer to GetStatus or by the event after ready).
    await page.waitForFunction(() => document.querySelector('.frame')?.dataset.ffmpegState !== '');
    await page.getByRole('tab', { name: 'Templates' }).click();
    assert.equal(await page.getByRole('tab', { name: 'Templates' }).getAttribute('aria-selected'), 'true');
    if (process.env.REELVANE_SCREENSHOT) await page.screenshot({ path: process.env.REELVANE_SCREENSHOT });
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
    await app.stop();
  }
});
