// Drives the real `reelvane --headless` with Debian's Chromium through Playwright.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

function chromiumPath() {
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    try {
      return execFileSync('which', [name]).toString().trim();
    } catch {}
  }
  throw new Error('no chromium on PATH');
}

async function startReelvane() {
  const home = mkdtempSync(join(tmpdir(), 'rv-e2e-'));
  const child = spawn(process.env.REELVANE_BINARY, ['--headless', '--port', '0'], {
    env: { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, '.config') },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const line = await new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).once('line', resolve);
    child.once('exit', (code) => reject(new Error(`reelvane exited with ${code}`)));
  });
  const url = line.replace('Reelvane is running at ', '');
  return {
    url,
    async stop() {
      child.kill('SIGTERM');
      await new Promise((r) => child.once('exit', r));
      rmSync(home, { recursive: true, force: true });
    },
  };
}

test('the frame loads, talks to the backend and hears events', async () => {
  const app = await startReelvane();
  const browser = await chromium.launch({
    executablePath: chromiumPath(),
    args: ['--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
  try {
    const page = await browser.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(app.url);
    assert.equal(new URL(page.url()).search, '', 'the token is exchanged for a cookie and leaves the address');
    assert.equal(await page.title(), 'Reelvane');
    const tabs = await page.getByRole('tab').allTextContents();
    assert.deepEqual(tabs, ['Image + Audio', 'Replace Audio', 'AI Generate', 'Templates', 'Settings']);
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
