// The batch queue in the window: request files dropped several at once run
// side by side with their progress; a long one cancelled while it runs, a bad
// one failed with its sentence and run again, the rest checked with ffprobe;
// "Render for all these files" from the Waveform template; Cancel all. The
// queue kept across a restart (a running render comes back interrupted and
// runs again), and a damaged kept queue reported.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { launchChromium, media, openApp, probe, screenshot, startReelvane, tempDir, webDrop, withApp } from './support.mjs';

const request = (name, seconds = 2, width = 320, height = 180) => ({
  templateId: 'TextOverlay',
  props: { text: `Queue ${name}` },
  width,
  height,
  fps: 15,
  durationInFrames: Math.round(15 * seconds),
  outputName: `${name}.mp4`,
});

const item = (page, label) => page.locator('.queue-item', { has: page.locator('.queue-label', { hasText: label }) });
const stateOf = (page, label) => item(page, label).getAttribute('data-state');
async function waitState(page, label, state, timeout = 120000) {
  await page.waitForFunction(
    ([l, s]) => [...document.querySelectorAll('.queue-item')].some((e) => e.querySelector('.queue-label')?.textContent === l && e.dataset.state === s),
    [label, state],
    { timeout },
  );
}

test('the batch queue: several requests side by side, cancel one or all, run a failed one again, one template for several files', () =>
  withApp({ viewport: { width: 1280, height: 860 } }, async ({ page, dir }) => {
    const files = [];
    for (const name of ['alpha', 'beta', 'gamma']) {
      files.push(join(dir, `${name}.json`));
      writeFileSync(files.at(-1), JSON.stringify(request(name)));
    }
    files.push(join(dir, 'long.json'));
    writeFileSync(files.at(-1), JSON.stringify(request('long', 600, 640, 360)));
    files.push(join(dir, 'broken.json'));
    writeFileSync(files.at(-1), JSON.stringify({ templateId: 'NoSuchTemplate' }));

    await page.getByRole('tab', { name: 'Queue' }).click();
    await page.getByText('Nothing is queued.').waitFor();
    await screenshot(page, 'queue-empty');
    await webDrop(page, '.queue-screen .drop-zone', files);
    await page.locator('.queue-item').nth(4).waitFor();
    assert.deepEqual(await page.locator('.queue-label').allTextContents(), ['alpha.json', 'beta.json', 'gamma.json', 'long.json', 'broken.json']);

    // The long one runs with its estimate; it is cancelled while it runs.
    await waitState(page, 'long.json', 'running');
    await page.waitForFunction(
      () => [...document.querySelectorAll('.queue-item[data-state=running] .queue-time')].some((e) => /elapsed, about .+ left/.test(e.textContent ?? '')),
      null,
      { timeout: 60000 },
    );
    await screenshot(page, 'queue-running');
    await item(page, 'long.json').getByRole('button', { name: 'Cancel' }).click();
    await waitState(page, 'long.json', 'cancelled');
    for (const name of ['alpha', 'beta', 'gamma']) await waitState(page, `${name}.json`, 'done');
    await waitState(page, 'broken.json', 'failed');
    const error = await item(page, 'broken.json').locator('.queue-item-error').textContent();
    assert.match(error, /NoSuchTemplate/);
    await screenshot(page, 'queue-finished');

    // Each done item's video: the request's size and length.
    for (const name of ['alpha', 'beta', 'gamma']) {
      const output = await item(page, `${name}.json`).getByRole('button', { name: /^Show / }).getAttribute('title');
      assert.ok(output.endsWith(`/${name}.mp4`), output);
      const p = probe(output);
      assert.equal(p.width, 320);
      assert.equal(p.height, 180);
      assert.ok(Math.abs(p.duration - 2) < 0.2, `${name}: ${p.duration} s`);
    }
    // The cancelled one left nothing.
    assert.equal(await item(page, 'long.json').getByRole('button', { name: /^Show / }).count(), 0);

    // A failed item runs again (and fails again with the same sentence).
    await item(page, 'broken.json').getByRole('button', { name: 'Run again' }).click();
    await waitState(page, 'broken.json', 'failed');
    assert.equal(await item(page, 'broken.json').locator('.queue-item-error').textContent(), error);

    // (The run again may still be on its way when the old run's 'failed'
    // shows: what it clears is what has finished by then.)
    for (let tries = 0; ; tries++) {
      await page.getByRole('button', { name: 'Clear finished' }).click();
      const empty = await page.getByText('Nothing is queued.').waitFor({ timeout: 2000 }).then(() => true, () => false);
      if (empty) break;
      assert.ok(tries < 30, 'the finished items were never all cleared');
      await waitState(page, 'broken.json', 'failed');
    }

    // One template for several files: the Waveform once per sound.
    const sounds = [media.audio(join(dir, 'low.wav'), 1, 220), media.audio(join(dir, 'high.wav'), 1, 880)];
    await page.getByRole('tab', { name: 'Templates' }).click();
    await page.locator('.tpl-choice', { hasText: 'Waveform Visualizer' }).click();
    await webDrop(page, '.tpl-batch .drop-zone', sounds);
    await page.getByText('2 renders queued — see the Queue tab').waitFor();
    await page.locator('.tpl-batch').scrollIntoViewIfNeeded();
    await screenshot(page, 'templates-render-for-all');
    await page.getByRole('tab', { name: 'Queue' }).click();
    for (const label of ['Waveform Visualizer: low.wav', 'Waveform Visualizer: high.wav']) await waitState(page, label, 'done');
    for (const label of ['Waveform Visualizer: low.wav', 'Waveform Visualizer: high.wav']) {
      const output = await item(page, label).getByRole('button', { name: /^Show / }).getAttribute('title');
      const p = probe(output);
      assert.ok(p.audio, `${label} has its sound`);
      assert.ok(p.duration > 0.5, `${label}: ${p.duration} s`);
    }

    // Cancel all: the running ones stop, the waiting ones never start.
    const longs = [];
    for (let i = 0; i < 6; ++i) {
      longs.push(join(dir, `long${i}.json`));
      writeFileSync(longs.at(-1), JSON.stringify(request(`long${i}`, 600, 640, 360)));
    }
    await webDrop(page, '.queue-screen .drop-zone', longs);
    await waitState(page, 'long0.json', 'running');
    await page.getByRole('button', { name: 'Cancel all' }).click();
    for (let i = 0; i < 6; ++i) await waitState(page, `long${i}.json`, 'cancelled');
    await screenshot(page, 'queue-cancelled-all');
    assert.equal(await page.getByRole('button', { name: 'Cancel all' }).isDisabled(), true);
  }));

test('the queue is kept across a restart: done items keep their videos, a running one comes back interrupted and runs again', async () => {
  const work = tempDir();
  const home = join(work.dir, 'home');
  mkdirSync(join(home, 'tmp'), { recursive: true });
  const browser = await launchChromium();
  const session = async () => {
    const app = await startReelvane({ home, env: { TMPDIR: join(home, 'tmp') } });
    const { page, errors } = await openApp(browser, app, { width: 1280, height: 860 });
    await page.getByRole('tab', { name: 'Queue' }).click();
    return { app, page, errors };
  };
  let s = null;
  try {
    s = await session();
    const files = [join(work.dir, 'quick.json'), join(work.dir, 'slow.json')];
    writeFileSync(files[0], JSON.stringify(request('quick')));
    writeFileSync(files[1], JSON.stringify(request('slow', 600, 640, 360)));
    await webDrop(s.page, '.queue-screen .drop-zone', files);
    await waitState(s.page, 'quick.json', 'done');
    await waitState(s.page, 'slow.json', 'running');
    const output = await item(s.page, 'quick.json').getByRole('button', { name: /^Show / }).getAttribute('title');
    assert.deepEqual(s.errors, []);
    await s.app.stop();

    s = await session();
    await waitState(s.page, 'quick.json', 'done');
    assert.equal(await item(s.page, 'quick.json').getByRole('button', { name: /^Show / }).getAttribute('title'), output);
    assert.equal(await stateOf(s.page, 'slow.json'), 'interrupted');
    assert.equal(await item(s.page, 'slow.json').locator('.queue-state').textContent(), 'Interrupted');
    assert.equal(await item(s.page, 'slow.json').locator('.queue-item-error').textContent(), 'Reelvane closed while this render was running.');
    await screenshot(s.page, 'queue-after-restart');
    await item(s.page, 'slow.json').getByRole('button', { name: 'Run again' }).click();
    await waitState(s.page, 'slow.json', 'running');
    await item(s.page, 'slow.json').getByRole('button', { name: 'Cancel' }).click();
    await waitState(s.page, 'slow.json', 'cancelled');
    assert.deepEqual(s.errors, []);
    await s.app.stop();

    // A damaged kept queue: set aside, said so, and the queue starts empty.
    const data = join(home, '.config', 'reelvane');
    writeFileSync(join(data, 'queue.json'), '{"version": 1, "items": [');
    s = await session();
    await s.page.getByText('Nothing is queued.').waitFor();
    const notice = await s.page.locator('.queue-notice').textContent();
    const aside = readdirSync(data).filter((n) => n.startsWith('queue.damaged-'));
    assert.equal(aside.length, 1);
    assert.match(notice, new RegExp(`was damaged, so the queue starts empty — the old file was kept as ${aside[0].replaceAll('.', '\\.')}`));
    assert.ok(existsSync(join(data, aside[0])));
    await screenshot(s.page, 'queue-damaged-notice');
    assert.deepEqual(s.errors, []);
  } finally {
    if (s) await s.app.stop();
    await browser.close();
    work.remove();
  }
});
