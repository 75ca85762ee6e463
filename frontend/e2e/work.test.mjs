// The work that is kept: each screen's state across tab switches, page
// reloads and restarts of the program, undo and redo, the recent list, and
// an export that replaces an earlier one only after "Replace" in the save dialog.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { launchChromium, media, openApp, probe, screenshot, startReelvane, tempDir, webDrop, withApp } from './support.mjs';

const CROP_916 = 'Crop: 608 x 1080 px → 1080 x 1920 px';

async function saved(page, editor) {
  await page.locator(`${editor} .workbar-save-saved`).waitFor({ timeout: 15000 });
}

/** The program with a home of the test's own (kept across restarts), and one page on it. */
async function session(home, browser, dialogAnswers = []) {
  const app = await startReelvane({ home, dialogAnswers, env: { TMPDIR: join(home, 'tmp') } });
  const { page, errors } = await openApp(browser, app);
  return { app, page, errors };
}

async function expectImageWork(page) {
  const editor = page.locator('[data-editor=image]');
  await editor.getByText(CROP_916).waitFor({ timeout: 15000 });
  await editor.getByRole('button', { name: 'Remove landscape.png' }).waitFor();
  await editor.getByRole('button', { name: 'Remove tone.wav' }).waitFor();
  // The trim is kept (the timeline shows once the file's length is known again), and so is the volume.
  await editor.locator('[data-trimmer=audio]').getByText('Trim: 00:02.5').waitFor({ timeout: 15000 });
  await editor.getByText('60%').waitFor();
  // The picture itself is shown again, not only its name.
  await page.waitForFunction(() => (document.querySelector('[data-editor=image] .crop-stage img')?.naturalWidth ?? 0) > 0, null, { timeout: 15000 });
}

test('each screen keeps its work across tab switches, reloads and restarts, with undo and redo', async () => {
  const work = tempDir();
  const home = join(work.dir, 'home');
  mkdirSync(join(home, 'tmp'), { recursive: true });
  const browser = await launchChromium();
  let s = null;
  try {
    s = await session(home, browser);
    let { page } = s;
    const image = media.image(join(work.dir, 'landscape.png'), 1920, 1080);
    const audio = media.audio(join(work.dir, 'tone.wav'), 6);
    await webDrop(page, '[data-editor=image] .drop-zone[aria-label=Image]', [image]);
    await page.getByRole('group', { name: 'Crop preset' }).waitFor();
    await webDrop(page, '[data-editor=image]', [audio]);
    await page.locator('[data-trimmer=audio]').waitFor();
    await page.getByRole('button', { name: /^9:16/ }).click();
    await page.getByText(CROP_916).waitFor();
    const trimmer = page.locator('[data-trimmer=audio]');
    await trimmer.getByLabel('End').fill('3.5');
    await trimmer.getByLabel('End').press('Enter');
    await trimmer.getByLabel('Start').fill('1');
    await trimmer.getByLabel('Start').press('Enter');
    await page.getByLabel('Volume').fill('60');

    // Undo goes back one edit at a time, redo forward again.
    await page.keyboard.press('Control+z');
    await page.getByText('110%').waitFor();
    await page.getByRole('button', { name: 'Redo' }).click();
    await page.getByText('60%').waitFor();

    // The template screen keeps its text too.
    await page.getByRole('tab', { name: 'Templates' }).click();
    const text = page.getByLabel('Text', { exact: true });
    await text.fill('Kept across\nevery switch');
    await page.locator('.tpl-screen .workbar-save-saved').waitFor({ timeout: 15000 });
    await page.getByRole('tab', { name: 'Settings' }).click();
    await page.getByRole('heading', { name: 'Settings' }).waitFor();
    await page.getByRole('tab', { name: 'Image + Audio' }).click();
    await expectImageWork(page);
    await saved(page, '[data-editor=image]');
    await screenshot(page, 'work-after-tab-switch');

    // A reload of the page.
    await page.reload();
    await expectImageWork(page);
    await page.getByRole('tab', { name: 'Templates' }).click();
    assert.equal(await page.getByLabel('Text', { exact: true }).inputValue(), 'Kept across\nevery switch');

    // A restart of the program: a new address, a new session, the same work.
    await page.close();
    await s.app.stop();
    s = await session(home, browser);
    page = s.page;
    await expectImageWork(page);
    await screenshot(page, 'work-after-restart');
    await page.getByRole('tab', { name: 'Templates' }).click();
    assert.equal(await page.getByLabel('Text', { exact: true }).inputValue(), 'Kept across\nevery switch');
    // The history begins at the restart: the restored work is not undone into nothing.
    assert.equal(await page.locator('.tpl-screen').getByRole('button', { name: 'Undo' }).isDisabled(), true);
    await page.getByRole('tab', { name: 'Image + Audio' }).click();

    // The recent list names both files, the image with its picture.
    await page.locator('[data-editor=image]').getByRole('button', { name: 'Recent' }).click();
    const recent = page.getByRole('dialog', { name: 'Recent files' });
    await recent.getByText('tone.wav').waitFor();
    await recent.getByText('landscape.png').waitFor();
    await page.waitForFunction(() => (document.querySelector('.workbar-recent img')?.naturalWidth ?? 0) > 0);
    await screenshot(page, 'work-recent');
    await page.keyboard.press('Escape');

    // "New" asks, then clears; undo brings the work back.
    await page.locator('[data-editor=image]').getByRole('button', { name: 'New' }).click();
    await page.getByRole('alertdialog', { name: 'Start new work' }).getByRole('button', { name: 'Clear' }).click();
    await page.locator('.editor-empty').waitFor();
    await page.keyboard.press('Control+z');
    await expectImageWork(page);

    // The Settings page names the output folder and sets what new work starts with.
    await page.getByRole('tab', { name: 'Settings' }).click();
    const folder = page.getByLabel('Output folder');
    await page.waitForFunction(() => document.querySelector('.settings-defaults input')?.getAttribute('placeholder'));
    assert.equal(await folder.getAttribute('placeholder'), join(home, 'Videos', 'Reelvane'));
    await page.getByLabel('Default quality').selectOption('medium');
    await page.locator('.settings-defaults').getByText('Saved.').waitFor();
    await screenshot(page, 'settings-save-defaults');
    await page.getByRole('tab', { name: 'Image + Audio' }).click();
    await page.locator('[data-editor=image]').getByRole('button', { name: 'New' }).click();
    await page.getByRole('alertdialog', { name: 'Start new work' }).getByRole('button', { name: 'Clear' }).click();
    await page.locator('.editor-empty').waitFor();
    const prefs = JSON.parse(readFileSync(join(home, '.config', 'reelvane', 'preferences.json'), 'utf8'));
    assert.equal(prefs.defaultQuality, 'medium');
    assert.deepEqual(s.errors, [], 'no uncaught errors in the page');
  } finally {
    await browser.close();
    await s?.app.stop();
    work.remove();
  }
});

test('a damaged project, one from a newer version and one naming a file that is gone each open what they can', async () => {
  const work = tempDir();
  const home = join(work.dir, 'home');
  const projects = join(home, '.config', 'reelvane', 'projects');
  mkdirSync(projects, { recursive: true });
  mkdirSync(join(home, 'tmp'), { recursive: true });
  const audio = media.audio(join(work.dir, 'voice.wav'), 3);
  writeFileSync(join(projects, 'replace-audio.json'), '{"version": 1, "state": {"primary": ');
  writeFileSync(
    join(projects, 'image-to-video.json'),
    JSON.stringify({
      version: 9,
      screen: 'image-to-video',
      state: { primary: { path: join(work.dir, 'gone.png'), name: 'gone.png' }, audio: { path: audio, name: 'voice.wav' }, volumePercent: 'loud', hologram: true },
    }),
  );
  const browser = await launchChromium();
  let s = null;
  try {
    s = await session(home, browser);
    const { page } = s;
    const editor = page.locator('[data-editor=image]');
    await editor.getByText(/saved by a newer version of Reelvane/).waitFor({ timeout: 15000 });
    await editor.getByText(/could not be restored: the volume/).waitFor();
    await editor.getByText(/Failed to load image file/).waitFor();
    // What could be opened, was: the audio is there with its timeline.
    await editor.locator('[data-trimmer=audio]').waitFor();
    await screenshot(page, 'work-restore-problems');
    assert.ok(existsSync(join(projects, 'image-to-video.v9.json')), 'the newer document is kept for the newer program');

    await page.getByRole('tab', { name: 'Audio', exact: true }).click();
    await page.locator('[data-editor=video]').getByText(/Your saved Audio work was damaged/).waitFor();
    assert.ok(readdirSync(projects).some((f) => f.startsWith('replace-audio.damaged-')), 'the damaged document is kept aside');
    assert.deepEqual(s.errors, [], 'no uncaught errors in the page');
  } finally {
    await browser.close();
    await s?.app.stop();
    work.remove();
  }
});

test('exporting again to the same file replaces it only because the dialog confirmed it, and remembers the folder', async () => {
  const work = tempDir();
  const home = join(work.dir, 'home');
  mkdirSync(join(home, 'tmp'), { recursive: true });
  const outDir = join(work.dir, 'exports');
  mkdirSync(outDir);
  const out = join(outDir, 'story.mp4');
  const browser = await launchChromium();
  let s = null;
  try {
    s = await session(home, browser, [{ path: out }, { path: out }]);
    const { page } = s;
    const image = media.image(join(work.dir, 'still.png'), 640, 360);
    const audio = media.audio(join(work.dir, 'tone.wav'), 4);
    await webDrop(page, '[data-editor=image] .drop-zone[aria-label=Image]', [image]);
    await webDrop(page, '[data-editor=image]', [audio]);
    const trimmer = page.locator('[data-trimmer=audio]');
    await trimmer.waitFor();
    await page.getByLabel('Quality').selectOption('fast');
    const exportOnce = async () => {
      await page.getByRole('button', { name: 'Export Video' }).click();
      const outcome = page.locator('.editor-success, .editor-error').first();
      await outcome.waitFor({ timeout: 90000 });
      assert.equal((await outcome.innerText()).split('\n')[0], 'Exported!');
    };
    await exportOnce();
    assert.ok(Math.abs(probe(out).duration - 4) < 0.2, 'the first export is 4 s');
    const firstReceipt = readFileSync(`${out}.provenance.json`, 'utf8');

    await trimmer.getByLabel('End').fill('2');
    await trimmer.getByLabel('End').press('Enter');
    await exportOnce();
    await screenshot(page, 'work-replaced-export');
    assert.ok(Math.abs(probe(out).duration - 2) < 0.2, 'the second export replaced the first');
    assert.notEqual(readFileSync(`${out}.provenance.json`, 'utf8'), firstReceipt, 'and so did its receipt');
    assert.deepEqual(readdirSync(outDir).sort(), ['story.mp4', 'story.mp4.provenance', 'story.mp4.provenance.json'], 'nothing else is left');

    const prefs = JSON.parse(readFileSync(join(home, '.config', 'reelvane', 'preferences.json'), 'utf8'));
    assert.equal(prefs.lastExportDir, outDir);
    assert.ok(prefs.recentFiles.includes(out), 'the export is a recent file');
    assert.deepEqual(s.errors, [], 'no uncaught errors in the page');
  } finally {
    await browser.close();
    await s?.app.stop();
    work.remove();
  }
});

test('the title bar never runs under the tabs: 800 px wide, and 800 px at 150 % zoom', async () => {
  for (const [name, width] of [['800', 800], ['800-zoom-150', Math.round(800 / 1.5)]]) {
    await withApp({ viewport: { width, height: 600 } }, async ({ page }) => {
      const boxes = await page.evaluate(() => {
        const box = (sel) => {
          const el = document.querySelector(sel);
          if (!el || getComputedStyle(el).display === 'none') return null;
          const r = el.getBoundingClientRect();
          return { left: r.left, right: r.right };
        };
        return { tabs: box('.tabs'), title: box('.title'), bar: box('.titlebar'), lastTab: box('.tab:last-of-type') };
      });
      assert.ok(boxes.tabs.left >= boxes.bar.left && boxes.tabs.right <= boxes.bar.right, `${name}: the tabs fit in the bar`);
      assert.ok(boxes.lastTab.right <= boxes.tabs.right + 0.5, `${name}: every tab is inside the strip`);
      if (boxes.title) assert.ok(boxes.title.left >= boxes.tabs.right, `${name}: the title starts after the tabs`);
      await screenshot(page, `titlebar-${name}`);
    });
  }
});

test('a system that asks for light gets the light theme', () =>
  withApp({ colorScheme: 'light' }, async ({ page }) => {
    const colours = await page.evaluate(() => {
      const root = getComputedStyle(document.documentElement);
      return { bg: root.getPropertyValue('--bg').trim(), text: getComputedStyle(document.body).color };
    });
    assert.deepEqual(colours, { bg: '#f3f5fa', text: 'rgb(23, 32, 57)' });
    await page.getByRole('tab', { name: 'Settings' }).click();
    await page.getByRole('heading', { name: 'Settings' }).waitFor();
    await screenshot(page, 'theme-light-settings');
  }));
