// The update's progress window is a page of the front end (progress.html),
// served by the program like the main page: here in Chromium at the window's
// size, with the shell's "rvReady" message handler stood in for. It says it
// is ready, then follows the update helper's statuses as the shell hands them
// over (window.rvWindowEvent). The real window in GTK: updateWindow.test.mjs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { screenshot, withApp } from './support.mjs';

const MiB = 1048576;

test('the progress window page says it is ready and follows the download, the check and the installation', async () => {
  await withApp({}, async ({ page }) => {
    // The main page's tab goes to the progress page: its session cookie lets it load.
    const url = new URL('/progress.html', page.url()).href;
    await page.setViewportSize({ width: 440, height: 220 });
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.addInitScript(() => {
      window.__ready = [];
      window.webkit = { messageHandlers: { rvReady: { postMessage: (m) => window.__ready.push(m) } } };
    });
    for (const colorScheme of ['dark', 'light']) {
      await page.emulateMedia({ colorScheme });
      await page.goto(url);
      await page.waitForFunction(() => window.__ready.length > 0);
      assert.deepEqual(await page.evaluate(() => window.__ready), ['ready'], 'ready is posted once');
      assert.equal(await page.getByRole('heading').textContent(), 'Installing update');
      const status = page.locator('#status');
      const bar = page.locator('#bar');
      assert.equal(await status.textContent(), 'Downloading and verifying the complete application…');
      assert.ok(await page.getByText('The app will restart when the update is ready.').isVisible());
      await screenshot(page, `update-progress-page-${colorScheme}-start`);

      const send = (payload) => page.evaluate((p) => window.rvWindowEvent('vossel:update:progress', p), payload);
      await send({ name: 'update:download-progress', data: { written: 3 * MiB, total: 12 * MiB, rate: MiB } });
      assert.equal(await status.textContent(), 'Downloading: 3 / 12 MB');
      assert.deepEqual(await bar.evaluate((b) => [b.value, b.max]), [3 * MiB, 12 * MiB]);
      await screenshot(page, `update-progress-page-${colorScheme}-downloading`);
      // Another window's event changes nothing.
      await page.evaluate(() => window.rvWindowEvent('updater:progress', { name: 'update:verifying' }));
      assert.equal(await status.textContent(), 'Downloading: 3 / 12 MB');
      await send({ name: 'update:verifying' });
      assert.equal(await status.textContent(), 'Verifying release signature…');
      assert.equal(await bar.getAttribute('value'), null, 'the bar moves without a figure');
      await send({ data: { name: 'update:installing' } });
      assert.equal(await status.textContent(), 'Preparing installation…');
    }
    assert.deepEqual(errors, [], 'no uncaught errors in the progress page');
  });
});
