// The two editors end to end: real media made by ffmpeg, web drops, crop
// presets, trims, quality, the save dialog answered by the headless shell,
// and the exported MP4 checked with ffprobe.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { media, probe, screenshot, webDrop, withApp } from './support.mjs';

const near = (actual, expected, tolerance, what) =>
  assert.ok(Math.abs(actual - expected) <= tolerance, `${what}: ${actual} is not within ${tolerance} of ${expected}`);

/** The exported file has this size and length, audio, and its receipt beside it. */
function expectExport(out, width, height, duration, tolerance) {
  const info = probe(out);
  assert.deepEqual([info.width, info.height, info.audio], [width, height, true]);
  near(info.duration, duration, tolerance, 'duration');
  assert.ok(existsSync(`${out}.provenance.json`), 'the receipt sits beside the export');
}

/** Waits for the export's end and fails with the error the screen shows, if any. */
async function exportAndWait(page) {
  await page.getByRole('button', { name: 'Export Video' }).click();
  const outcome = page.locator('.editor-success, .editor-error').first();
  await outcome.waitFor({ timeout: 90000 });
  assert.equal(await outcome.innerText().then((t) => t.split('\n')[0]), 'Exported!');
}

async function setTrim(page, timeline, start, end) {
  const box = page.locator(`[data-trimmer=${timeline}]`);
  // End first, so the start never has to respect the old end.
  await box.getByLabel('End').fill(String(end));
  await box.getByLabel('End').press('Enter');
  await box.getByLabel('Start').fill(String(start));
  await box.getByLabel('Start').press('Enter');
}

/** The Audio editor with a video and a sound dropped on their zones. */
async function openAudioEditor(page, video, audio) {
  await page.getByRole('tab', { name: 'Audio', exact: true }).click();
  await page.locator('[data-editor=video]').waitFor();
  await webDrop(page, '[data-editor=video] .drop-zone[aria-label=Video]', [video]);
  await page.locator('[data-trimmer=video]').waitFor();
  await webDrop(page, '[data-editor=video] .drop-zone[aria-label=Audio]', [audio]);
  await page.locator('[data-trimmer=audio]').waitFor();
}

test('Image + Audio: web drops, 9:16 preset, trim, fast quality, social loudness, export with receipt', () =>
  withApp({ dialogAnswers: (dir) => [{ path: join(dir, 'out', 'story.mp4') }] }, async ({ page, dir }) => {
    // A save dialog answers a path in an existing folder.
    mkdirSync(join(dir, 'out'));
    const out = join(dir, 'out', 'story.mp4');
    const image = media.image(join(dir, 'landscape.png'), 1920, 1080);
    const audio = media.audio(join(dir, 'tone.wav'), 6);
    await screenshot(page, 'image-audio-empty');
    // The image on its own zone, the audio on the editor area (routed by its extension).
    await webDrop(page, '[data-editor=image] .drop-zone[aria-label=Image]', [image]);
    await page.getByRole('group', { name: 'Crop preset' }).waitFor();
    await webDrop(page, '[data-editor=image]', [audio]);
    await page.locator('[data-trimmer=audio]').waitFor();

    await page.getByRole('button', { name: /^9:16/ }).click();
    await page.getByText('Crop: 608 x 1080 px → 1080 x 1920 px').waitFor();
    assert.equal(await page.getByRole('button', { name: /^9:16/ }).getAttribute('aria-pressed'), 'true');
    await setTrim(page, 'audio', 1, 3.5);
    await page.locator('[data-trimmer=audio]').getByText('Trim: 00:02.5').waitFor();
    // Play streams the trimmed part through /_media and stops at the trim end, back at its start.
    await page.getByRole('button', { name: 'Play trimmed audio' }).click();
    await page.getByRole('button', { name: 'Pause audio' }).waitFor();
    await page.getByRole('button', { name: 'Play trimmed audio' }).waitFor({ timeout: 15000 });
    near(await page.evaluate(() => document.querySelector('audio').currentTime), 1, 0.05, 'position after playing');
    await page.getByLabel('Quality').selectOption('fast');
    await page.getByLabel('Volume').fill('110');
    // Loudness normalisation on: the measuring run, then loudnorm with its figures.
    await page.getByLabel('Loudness').selectOption('social');
    await page.getByText('Measures the sound, then sets it to the level feeds or podcasts play at').waitFor();
    await screenshot(page, 'image-audio-filled');

    await exportAndWait(page);
    await page.getByRole('button', { name: 'Show in folder' }).waitFor();
    // The result's Credentials line: signed where a keyring gives the key,
    // else the receipt alone; never an error.
    const credentials = page.locator('.credentials-line');
    await credentials.locator('summary strong').filter({ hasText: /^(Signed by .+|None embedded \(receipt only\))$/ }).waitFor();
    await credentials.locator('summary').click();
    await credentials.getByText('Matches the file').waitFor();
    await screenshot(page, 'image-audio-exported');

    expectExport(out, 1080, 1920, 2.5, 0.15);
    const receipt = JSON.parse(readFileSync(`${out}.provenance.json`, 'utf8'));
    assert.match(receipt.operation, /^FFmpeg media transformation; loudness normalised \(EBU R128, two passes\) to -14 LUFS \(social\), true peak at most -1 dBTP: measured I -?[0-9.]+ LUFS/);
  }));

test('Audio: video and audio, 1:1 preset, both trims, export', () =>
  withApp({ dialogAnswers: (dir) => [{ path: join(dir, 'replaced.mp4') }] }, async ({ page, dir }) => {
    const out = join(dir, 'replaced.mp4');
    await openAudioEditor(page, media.video(join(dir, 'clip.mp4'), 640, 360, 4), media.audio(join(dir, 'music.wav'), 6, 660));

    await page.getByRole('button', { name: /^1:1/ }).click();
    await page.getByText('Crop: 360 x 360 px → 1080 x 1080 px').waitFor();
    await setTrim(page, 'video', 0.5, 3.5);
    await setTrim(page, 'audio', 0, 5);
    await page.getByLabel('Quality').selectOption('fast');
    await screenshot(page, 'replace-audio-filled');
    await exportAndWait(page);
    await screenshot(page, 'replace-audio-exported');

    // The shorter of the two trims: the video's 3 s.
    expectExport(out, 1080, 1080, 3, 0.2);
  }));

test('Audio: the original sound kept under a looped, faded song; the mix previewed; the receipt records the sound', () =>
  withApp({ dialogAnswers: (dir) => [{ path: join(dir, 'mixed.mp4') }] }, async ({ page, dir }) => {
    const out = join(dir, 'mixed.mp4');
    await openAudioEditor(page, media.video(join(dir, 'talk.mp4'), 640, 360, 5), media.audio(join(dir, 'jingle.wav'), 2, 660));
    await page.getByText('The video will be 0:02 long.').waitFor();

    await page.getByLabel('Keep original sound').check();
    await page.getByLabel('Music fade out').fill('1');
    await page.getByLabel('Music shorter than the video').selectOption('loop');
    await page.getByLabel('Quality').selectOption('fast');
    await page.getByText('The video will be 0:05 long.').waitFor();
    await page.getByRole('button', { name: 'Preview the mix' }).click();
    await page.getByRole('button', { name: 'Stop preview' }).waitFor();
    await screenshot(page, 'audio-mix-preview');
    await page.getByRole('button', { name: 'Stop preview' }).click();
    await page.getByRole('button', { name: 'Preview the mix' }).waitFor();
    await exportAndWait(page);

    // The video's whole length: the song looped under it.
    expectExport(out, 640, 360, 5, 0.2);
    const receipt = JSON.parse(readFileSync(`${out}.provenance.json`, 'utf8'));
    assert.deepEqual(receipt.sound.inputs.map((i) => [i.role, i.source]), [['original', 0], ['music', 1]]);
    assert.equal(receipt.sound.inputs[1].fill, 'loop');
    assert.equal(receipt.sound.inputs[1].fade_out, 1);
  }));

test('a cancelled save dialog shows "Export cancelled"; Cancel during an export leaves no file', () =>
  withApp({ dialogAnswers: (dir) => [{ cancel: true }, { path: join(dir, 'long.mp4') }] }, async ({ page, dir }) => {
    const out = join(dir, 'long.mp4');
    const image = media.image(join(dir, 'still.png'), 1920, 1080);
    // Long enough that the export is still running when Cancel is pressed.
    const audio = media.audio(join(dir, 'long.mp3'), 600);
    await webDrop(page, '[data-editor=image] .drop-zone[aria-label=Image]', [image]);
    await webDrop(page, '[data-editor=image]', [audio]);
    await page.locator('[data-trimmer=audio]').waitFor();

    await page.getByRole('button', { name: 'Export Video' }).click();
    await page.getByText('Export cancelled').waitFor();
    assert.equal(readdirSync(dir).filter((f) => f.endsWith('.mp4')).length, 0);

    await page.getByRole('button', { name: 'Export Video' }).click();
    await page.getByRole('button', { name: 'Exporting...' }).waitFor();
    await page.getByRole('progressbar', { name: 'Export progress' }).waitFor({ timeout: 30000 });
    await page.waitForFunction(() => Number(document.querySelector('[role=progressbar]')?.getAttribute('aria-valuenow')) > 0, null, { timeout: 30000 });
    // For the screenshot only: give the estimate a moment to settle.
    await page.getByText(/left$/).waitFor({ timeout: 8000 }).catch(() => {});
    await screenshot(page, 'image-audio-exporting');
    // Switching tabs keeps the running export: its screen comes back with the progress.
    await page.getByRole('tab', { name: 'Settings' }).click();
    await page.getByRole('heading', { name: 'Settings' }).waitFor();
    await page.getByRole('tab', { name: 'Image + Audio' }).click();
    await page.getByRole('progressbar', { name: 'Export progress' }).waitFor();

    await page.getByRole('button', { name: 'Cancel export' }).click();
    await page.getByText('Export cancelled').waitFor({ timeout: 30000 });
    await page.getByRole('button', { name: 'Export Video' }).waitFor();
    assert.equal(existsSync(out), false, 'a cancelled export leaves no file');
    assert.deepEqual(
      readdirSync(dir).filter((f) => f.includes('long.mp4') || f.startsWith('.reelvane-export')),
      [],
      'nor staging or provenance files',
    );
  }));
