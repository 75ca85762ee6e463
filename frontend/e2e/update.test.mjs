// The update banner end to end: the update testbed (reelvane with its version,
// feed and key from the environment) against a loopback HTTPS feed that
// offers a newer version. The background check's "updater:update-available"
// brings the banner up, "Update Now" downloads the signed package with
// progress, verifies it and hands it over to the update helper, whose
// refusal of a package that is no archive reaches the banner.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { buildDir, startUpdateServer } from './updateFeed.mjs';
import { media, screenshot, tempDir, webDrop, withApp } from './support.mjs';

const testbed = join(buildDir(), 'reelvane-update-testbed');
const NOTES = '<b>Faster</b> exports & <img src=x onerror="window.__notesRan = 1"> fixes';
const MiB = 1048576;

/** A feed server offering 9.9.0 as a 12 MiB portable package; the testbed's environment for it. */
async function offerNewVersion(dir) {
  const server = await startUpdateServer(dir);
  const pkg = join(dir, 'reelvane-9.9.0-linux-amd64.tar.gz');
  writeFileSync(pkg, randomBytes(12 * MiB));
  server.publish('9.9.0', NOTES, [pkg]);
  const data = join(dir, 'data');
  mkdirSync(data, { recursive: true });
  const env = {
    REELVANE_TESTBED_VERSION: '9.8.7',
    REELVANE_TESTBED_FEED_URL: server.base,
    REELVANE_TESTBED_PUBLIC_KEY: server.publicKey,
    REELVANE_TESTBED_FORMAT: 'portable',
    CURL_CA_BUNDLE: server.caFile,
    XDG_DATA_HOME: data,
  };
  return { server, env, pkg, updates: join(data, 'Tallowmere', 'updates') };
}

/** Records every text the banner's action button shows, from now on. */
async function recordLabels(page) {
  await page.evaluate(() => {
    window.__labels = [];
    const banner = document.querySelector('[data-testid=update-banner]');
    const note = () => {
      const t = banner.querySelector('.update-action')?.textContent ?? '';
      if (window.__labels.at(-1) !== t) window.__labels.push(t);
    };
    new MutationObserver(note).observe(banner, { subtree: true, childList: true, characterData: true });
  });
}

test('the background check shows the banner with plain-text notes; Update Now downloads, verifies and hands over', async () => {
  if (!existsSync(testbed)) assert.fail(`${testbed} is missing: build the target reelvane-update-testbed`);
  const work = tempDir('rv-e2e-update-');
  const { server, env, pkg, updates } = await offerNewVersion(work.dir);
  try {
    await withApp({ binary: testbed, env }, async ({ page }) => {
      const banner = page.getByTestId('update-banner');
      await banner.waitFor({ timeout: 30000 });
      assert.match(await banner.innerText(), /Version 9\.9\.0 is available/);
      assert.equal(await page.getByTestId('update-notes').textContent(), NOTES, 'the notes appear exactly as written');
      assert.equal(await banner.locator('b, img').count(), 0, 'no markup of the notes is rendered');
      assert.equal(await page.evaluate(() => window.__notesRan), undefined);
      assert.ok(server.requests.includes('/api/desktop-update/linux-amd64-portable.json'), 'the portable feed was asked for');
      assert.ok(!server.requests.some((r) => r.startsWith('/dl/')), 'nothing is downloaded before the user asks');
      await screenshot(page, 'update-banner');

      await recordLabels(page);
      await page.getByRole('button', { name: 'Update Now' }).click();
      // The download is paced by the server: its progress shows in the label and the strip.
      await page.getByRole('button', { name: /^\d+\.\d \/ 12\.0 MB$/ }).waitFor({ timeout: 30000 });
      // The strip below the banner fills with the download.
      await page.waitForFunction(() => parseFloat(document.querySelector('.update-progress > span')?.style.width ?? '0') > 0, null, { timeout: 30000 });
      await screenshot(page, 'update-banner-downloading');

      // The helper takes over and refuses the package (random bytes, not an
      // archive) before the application is asked to close: its error shows in the banner.
      const error = banner.getByRole('alert');
      await error.waitFor({ timeout: 60000 });
      assert.match(await error.innerText(), /^Update failed: unsafe portable archive: /);
      await page.getByRole('button', { name: 'Retry Update' }).waitFor();
      const labels = await page.evaluate(() => window.__labels);
      assert.equal(labels[0], 'Downloading...');
      const sizes = labels.filter((l) => /^\d+\.\d \/ 12\.0 MB$/.test(l));
      assert.ok(sizes.length >= 2, `several progress steps: ${labels.join(' | ')}`);
      assert.ok(labels.indexOf('Installing...') > labels.indexOf(sizes.at(-1)), `Installing... after the download: ${labels.join(' | ')}`);
      assert.ok(server.requests.includes(`/dl/9.9.0/${pkg.split('/').pop()}`), 'the signed package was downloaded');
      await screenshot(page, 'update-banner-failed');
    });
    // The failed hand-over leaves no work folder behind.
    assert.deepEqual(existsSync(updates) ? readdirSync(updates).filter((f) => f.startsWith('update-')) : [], []);
  } finally {
    await server.close();
    work.remove();
  }
});

test('Update Now while an export runs names it and asks first', async () => {
  const work = tempDir('rv-e2e-update-');
  const { server, env } = await offerNewVersion(work.dir);
  try {
    await withApp({ binary: testbed, env, dialogAnswers: (dir) => [{ path: join(dir, 'long.mp4') }] }, async ({ page, dir }) => {
      const image = media.image(join(dir, 'still.png'), 1280, 720);
      const audio = media.audio(join(dir, 'long.mp3'), 600);
      await webDrop(page, '[data-editor=image] .drop-zone[aria-label=Image]', [image]);
      await webDrop(page, '[data-editor=image]', [audio]);
      await page.locator('[data-trimmer=audio]').waitFor();
      await page.getByTestId('update-banner').waitFor({ timeout: 30000 });
      await page.getByRole('button', { name: 'Export Video' }).click();
      await page.getByRole('button', { name: 'Exporting...' }).waitFor();
      // The export is named once it runs (after the save dialog's answer):
      // its progress shows that it does.
      await page.getByRole('progressbar', { name: 'Export progress' }).waitFor({ timeout: 30000 });

      await page.getByRole('button', { name: 'Update Now' }).click();
      const ask = page.getByRole('alertdialog', { name: 'Stop running work?' });
      await ask.waitFor();
      assert.match(await ask.innerText(), /Updating closes Reelvane and stops the video export\. Update anyway\?/);
      await screenshot(page, 'update-banner-asks-during-export');
      await ask.getByRole('button', { name: 'Keep Working' }).click();
      await ask.waitFor({ state: 'detached' });
      assert.ok(!server.requests.some((r) => r.startsWith('/dl/')), 'keeping the work downloads nothing');
      assert.equal(await page.getByRole('button', { name: 'Update Now' }).isEnabled(), true);

      await page.getByRole('button', { name: 'Cancel export' }).click();
      await page.getByText('Export cancelled').waitFor({ timeout: 30000 });
    });
  } finally {
    await server.close();
    work.remove();
  }
});
