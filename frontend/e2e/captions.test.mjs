// Animated Caption from the speech, end to end: a video whose speech was made
// by espeak-ng after a silence, transcribed by the real backend with the tiny
// model, one word fixed in the caption list, rendered; the video keeps its
// length, the caption files sit beside it and the receipt archives the
// captions with the model's name.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { homedir } from 'node:os';
import { join } from 'node:path';
import { ffmpeg, probe, screenshot, webDrop, withApp } from './support.mjs';

function testModels() {
  const cache = process.env.REELVANE_CACHE_DIR || join(process.env.XDG_CACHE_HOME || join(homedir(), '.cache'), 'reelvane');
  return join(cache, 'test-models');
}

const bridge = (page, service, method, args) =>
  page.evaluate(
    ([s, m, a]) =>
      fetch('/_bridge/call', { method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Reelvane-Bridge': '1' }, body: JSON.stringify({ service: s, method: m, args: a }) }).then((r) => r.json()),
    [service, method, args],
  );

/** Polls for a file that is written just after the render (bounded). */
async function waitForFile(path, ms = 20000) {
  const until = Date.now() + ms;
  while (!existsSync(path)) {
    if (Date.now() > until) assert.fail(`${path} did not appear`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

test('captions from the speech: transcribed, edited, rendered for the whole video with caption files beside it', () =>
  withApp({ viewport: { width: 1400, height: 1000 } }, async ({ page, dir }) => {
    const speech = join(dir, 'speech.wav');
    execFileSync('espeak-ng', ['-v', 'en-us', '-s', '150', '-w', speech, 'the quick brown fox jumps over the lazy dog']);
    const talk = join(dir, 'talk.mp4');
    ffmpeg(
      '-f', 'lavfi', '-i', 'testsrc2=size=640x360:rate=25:duration=6',
      '-i', speech,
      '-filter_complex', '[1:a]adelay=1500:all=1,apad=whole_dur=6[a]',
      '-map', '0:v', '-map', '[a]', '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-t', '6', talk,
    );
    const set = await bridge(page, 'TranscriptionService', 'SetSettings', [{ model: 'tiny', modelsFolder: testModels() }]);
    assert.equal(set.result?.model, 'tiny', JSON.stringify(set));

    await page.getByRole('tab', { name: 'Templates' }).click();
    await page.locator('.tpl-choice', { hasText: 'Animated Caption' }).click();
    await webDrop(page, '.tpl-drop-target', [talk]);
    await page.getByText('Added talk.mp4 → videoPath').waitFor();
    await page.getByText('6.0s').waitFor();

    await page.getByRole('button', { name: 'From the speech' }).click();
    const download = page.getByRole('button', { name: 'Download the tiny model' });
    if (await download.isVisible().catch(() => false)) {
      await download.click();
      await download.waitFor({ state: 'detached', timeout: 240000 });
    }
    await page.getByRole('button', { name: 'Transcribe the speech' }).click();
    const list = page.getByRole('list', { name: 'Caption lines' });
    // The recogniser on a busy machine (its threads spin while they wait for
    // each other) can take minutes for these seconds of speech.
    await list.waitFor({ timeout: 300000 });
    const words = await list.locator('input').evaluateAll((inputs) => inputs.map((i) => i.value.toLowerCase().replace(/[^a-z]/g, '')));
    assert.ok(words.includes('quick') && words.includes('jumps'), `heard: ${words.join(' ')}`);
    // The first line starts after the leading silence.
    const firstTime = await list.locator('.tpl-caption-head .tpl-mono').first().innerText();
    const start = Number(firstTime.split('–')[0].trim().split(':')[1]);
    assert.ok(start > 1.0 && start < 2.0, `the first line starts at ${firstTime}`);
    // Fix a word.
    const first = page.getByRole('textbox', { name: 'Word 1 of line 1' });
    await first.fill('THE');
    await first.blur();
    await screenshot(page, 'templates-captions-speech');
    await page.getByRole('button', { name: 'Use these captions' }).click();
    await page.getByRole('button', { name: 'Captions in use' }).waitFor();

    await page.getByRole('button', { name: 'Render to MP4' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Render', exact: true }).click();
    await page.getByRole('dialog').locator('.tpl-path, .tpl-error').first().waitFor({ timeout: 120000 });
    assert.equal(await page.getByRole('dialog').locator('.tpl-error').count(), 0, 'the render succeeds');
    const out = (await page.getByRole('dialog').locator('.tpl-path').innerText()).trim();
    await screenshot(page, 'templates-captions-rendered');
    assert.ok(Math.abs(probe(out).duration - 6) < 0.25, `the render lasts ${probe(out).duration} s`);

    const stem = out.replace(/\.mp4$/, '');
    await waitForFile(`${stem}.srt`);
    await waitForFile(`${stem}.vtt`);
    const srt = readFileSync(`${stem}.srt`, 'utf8');
    assert.match(srt, /^1\n00:00:0\d,\d{3} --> /);
    assert.match(srt, /THE/);
    assert.match(readFileSync(`${stem}.vtt`, 'utf8'), /^WEBVTT\n/);
    // The receipt archives the captions the render used, which name the model.
    const archive = `${out}.provenance`;
    const vtt = readdirSync(archive).find((f) => f.endsWith('.vtt'));
    assert.ok(vtt, 'the captions are archived with the render');
    assert.match(readFileSync(join(archive, vtt), 'utf8'), /whisper\.cpp model tiny \(sha256 [0-9a-f]{64}\)/);
  }));
