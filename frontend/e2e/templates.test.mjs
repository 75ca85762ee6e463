// The Templates screen end to end: each template configured through the form
// with media made by ffmpeg (web drops on the preview and the native picker),
// rendered by the real backend, the MP4 checked with ffprobe and its receipt;
// the exact preview frame compared with the same frame of the full render;
// cancel, validation errors, and a render that survives a tab switch.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { ffmpeg, media, screenshot, tempDir, webDrop, withApp } from './support.mjs';

/** Width, height, codec of the video stream, whether there is audio, and the duration. */
function probeVideo(path) {
  const out = JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_type,codec_name,width,height:format=duration', '-of', 'json', path]).toString());
  const video = out.streams.find((s) => s.codec_type === 'video') ?? {};
  return { width: video.width, height: video.height, codec: video.codec_name, audio: out.streams.some((s) => s.codec_type === 'audio'), duration: Number(out.format.duration) };
}

/** Frame `index` of a video, or the single image of a file, as raw RGB bytes. */
function rgbFrame(path, index = null) {
  const select = index === null ? [] : ['-vf', `select=eq(n\\,${index})`];
  return execFileSync('ffmpeg', ['-v', 'error', '-i', path, ...select, '-frames:v', '1', '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'], { maxBuffer: 64 << 20 });
}

function meanAbsoluteDifference(a, b) {
  assert.equal(a.length, b.length, 'both frames have the same size');
  let sum = 0;
  for (let i = 0; i < a.length; i++) sum += Math.abs(a[i] - b[i]);
  return sum / a.length / 255;
}

/** Sets a range input the way a drag does (React listens to input events). */
async function setRange(locator, value) {
  await locator.evaluate((el, v) => {
    const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
    set.call(el, String(v));
    el.dispatchEvent(new Event('input', { bubbles: true }));
  }, value);
}

async function choose(page, label) {
  await page.locator('.tpl-choice', { hasText: label }).click();
  assert.equal(await page.locator('.tpl-choice', { hasText: label }).getAttribute('aria-pressed'), 'true');
}

const dialog = (page) => page.getByRole('dialog');

/** Renders through the dialog and answers the output path, or fails with the error shown. */
async function renderThroughDialog(page, shot) {
  await page.getByRole('button', { name: 'Render to MP4' }).click();
  await dialog(page).getByRole('button', { name: 'Render', exact: true }).click();
  const outcome = dialog(page).locator('.tpl-path, .tpl-error').first();
  await outcome.waitFor({ timeout: 120000 });
  if (await dialog(page).locator('.tpl-error').count()) assert.fail(`render failed: ${await dialog(page).locator('.tpl-error').innerText()}`);
  if (shot) await screenshot(page, shot);
  return (await dialog(page).locator('.tpl-path').innerText()).trim();
}

async function closeDialog(page) {
  await dialog(page).getByRole('button', { name: 'Close' }).click();
  await dialog(page).waitFor({ state: 'detached' });
}

/** The exact frame at `seconds` equals that frame of the rendered MP4. */
async function expectExactFrame(page, out, seconds, dir, name) {
  // The exact frame is drawn by itself shortly after the playhead moves.
  await setRange(page.getByLabel(/Playhead/), seconds);
  const img = page.getByRole('img', { name: `Rendered frame at ${seconds.toFixed(2)} s` });
  await img.waitFor({ timeout: 60000 });
  const src = await img.getAttribute('src');
  assert.match(src, /^data:image\/png;base64,/);
  const png = join(dir, `${name}-frame.png`);
  writeFileSync(png, Buffer.from(src.slice(src.indexOf(',') + 1), 'base64'));
  const mad = meanAbsoluteDifference(rgbFrame(png), rgbFrame(out, Math.round(seconds * 30)));
  assert.ok(mad < 0.01, `${name}: the preview frame differs from the render's by ${(mad * 100).toFixed(2)} %`);
  return mad;
}

function expectRender(out, { width, height, duration, audio }) {
  const info = probeVideo(out);
  assert.deepEqual([info.width, info.height, info.codec, info.audio], [width, height, 'h264', audio], out);
  assert.ok(Math.abs(info.duration - duration) <= 0.25, `duration ${info.duration} is not about ${duration}`);
  assert.ok(existsSync(`${out}.provenance.json`), 'the receipt sits beside the render');
}

test('each template through the form: web drops and the picker, rendered, probed, and its exact frame', () =>
  withApp(
    {
      viewport: { width: 1400, height: 900 },
      // In the order the dialogs open: the image picker, the save dialog, the audio picker.
      dialogAnswers: (dir) => [{ path: join(dir, 'cover.png') }, { path: join(dir, 'copies', 'copy.mp4') }, { path: join(dir, 'beat.wav') }],
    },
    async ({ page, dir }) => {
      mkdirSync(join(dir, 'copies'));
      media.image(join(dir, 'cover.png'), 640, 480);
      const jpg = media.image(join(dir, 'second.jpg'), 480, 640);
      const png = media.image(join(dir, 'first.png'), 800, 600);
      const wav = media.audio(join(dir, 'tone.wav'), 3);
      media.audio(join(dir, 'beat.wav'), 3, 660);
      const clip = media.video(join(dir, 'clip.mp4'), 640, 360, 2);
      await page.getByRole('tab', { name: 'Templates' }).click();
      await page.locator('.tpl-screen').waitFor();
      // The headline fades in over 0.6 s.
      await page.waitForTimeout(800);
      await screenshot(page, 'templates-initial');
      const mads = {};

      // Text Overlay: the image through the picker, the FB Cover format, 1.5 s.
      await page.getByRole('button', { name: /^FB Cover/ }).click();
      await page.getByRole('button', { name: 'Select Image Path' }).click();
      await page.getByRole('group', { name: 'Image Path' }).getByText('cover.png').waitFor();
      await page.getByLabel('Text', { exact: true }).fill('Hello\nReelvane');
      await setRange(page.getByLabel(/Template duration/), 1.5);
      await page.getByText('1.5s').waitFor();
      await screenshot(page, 'templates-text-overlay');
      let out = await renderThroughDialog(page, 'templates-render-done');
      expectRender(out, { width: 820, height: 312, duration: 1.5, audio: false });
      await dialog(page).getByRole('button', { name: 'Save a copy' }).click();
      await dialog(page).getByText(`Saved to ${join(dir, 'copies', 'copy.mp4')}`).waitFor();
      assert.equal(probeVideo(join(dir, 'copies', 'copy.mp4')).codec, 'h264');
      await dialog(page).getByRole('button', { name: 'Render again' }).click();
      await dialog(page).getByText('Export this template with the selected format and duration.').waitFor();
      await closeDialog(page);
      mads.TextOverlay = await expectExactFrame(page, out, 0.7, dir, 'text-overlay');
      await screenshot(page, 'templates-exact-frame');

      // Animated Caption: video and audio dropped on the preview, an image refused.
      await choose(page, 'Animated Caption');
      await page.getByRole('button', { name: /^FB Cover/ }).click();
      await webDrop(page, '.tpl-drop-target', [clip]);
      await page.getByText('Added clip.mp4 → videoPath').waitFor();
      await webDrop(page, '.tpl-drop-target', [wav]);
      await page.getByText('Added tone.wav → audioPath').waitFor();
      await webDrop(page, '.tpl-drop-target', [png]);
      await page.getByText("image files don't fit this template (expects video / audio)").waitFor();
      await screenshot(page, 'templates-caption-toasts');
      await page.getByLabel('Caption text').fill('one two three four five');
      await page.getByRole('group', { name: 'Caption style' }).getByRole('button', { name: 'Tiktok' }).click();
      // Over a video the caption lasts as long as the video (2 s), not as the words.
      await page.getByText('2.0s').waitFor();
      out = await renderThroughDialog(page);
      expectRender(out, { width: 820, height: 312, duration: 2, audio: true });
      await closeDialog(page);
      mads.AnimatedCaption = await expectExactFrame(page, out, 1.0, dir, 'caption');

      // Slideshow: two images dropped together, 1 s each with a 0.4 s slide.
      await choose(page, 'Slideshow');
      await page.getByRole('button', { name: /^FB Cover/ }).click();
      await webDrop(page, '.tpl-drop-target', [png, jpg]);
      await page.getByText('Images (2)').waitFor();
      await setRange(page.getByLabel(/Seconds per image/), 1.5);
      await setRange(page.getByLabel(/Transition seconds/), 0.4);
      await page.getByRole('group', { name: 'Transition type' }).getByRole('button', { name: 'Slide' }).click();
      await page.getByText('2.6s').waitFor();
      await screenshot(page, 'templates-slideshow');
      out = await renderThroughDialog(page);
      expectRender(out, { width: 820, height: 312, duration: 2.6, audio: false });
      await closeDialog(page);
      mads.KenBurnsSlideshow = await expectExactFrame(page, out, 1.3, dir, 'slideshow');

      // Waveform: the audio through the picker, circle mode with a title.
      await choose(page, 'Waveform Visualizer');
      await page.getByRole('button', { name: /^FB Cover/ }).click();
      await page.getByRole('button', { name: 'Select Audio file' }).click();
      await page.getByRole('group', { name: 'Audio file' }).getByText('beat.wav').waitFor();
      await page.getByRole('group', { name: 'Visualization' }).getByRole('button', { name: 'Circle' }).click();
      await page.getByLabel('Title (optional)').fill('Night drive');
      await setRange(page.getByLabel(/Template duration/), 2);
      await page.locator('.tpl-pv-circle').waitFor();
      await screenshot(page, 'templates-waveform');
      out = await renderThroughDialog(page);
      expectRender(out, { width: 820, height: 312, duration: 2, audio: true });
      await closeDialog(page);
      mads.WaveformVisualizer = await expectExactFrame(page, out, 1.2, dir, 'waveform');

      // Each template kept its own edits.
      await choose(page, 'Text Overlay');
      assert.equal(await page.getByLabel('Text', { exact: true }).inputValue(), 'Hello\nReelvane');
      assert.equal(await page.getByRole('button', { name: /^FB Cover/ }).getAttribute('aria-pressed'), 'true');
      console.log('preview frame vs render, mean absolute difference:', Object.entries(mads).map(([k, v]) => `${k} ${(v * 100).toFixed(3)} %`).join(', '));
      assert.ok(!(await page.getByRole('button', { name: /^16:9 X/ }).count()), 'the odd-sized preset is not offered');
      assert.equal(dirname(out).endsWith(join('Videos', 'Reelvane')), true);
    },
  ));

test('a part of a two-hour episode, picked on the whole file\'s waveform, is what the render and the exact frame show', () =>
  withApp(
    { viewport: { width: 1400, height: 900 }, dialogAnswers: (dir) => [{ path: join(dir, 'episode.wav') }] },
    async ({ page, dir }) => {
      // Small (1 kHz, 8 bits): a quiet murmur with a loud tone from 1:00:00 to 1:01:00.
      ffmpeg('-f', 'lavfi', '-i', "aevalsrc='0.05*sin(2*PI*120*t)+0.8*sin(2*PI*300*t)*between(t,3600,3660)':s=1000:d=7200", '-c:a', 'pcm_u8', join(dir, 'episode.wav'));
      await page.getByRole('tab', { name: 'Templates' }).click();
      await choose(page, 'Waveform Visualizer');
      await page.getByRole('button', { name: /^1:1/ }).first().click();
      await page.getByRole('button', { name: 'Select Audio file' }).click();
      await page.getByText(/The sound lasts 2:00:00; the video plays it from its start/).waitFor({ timeout: 60000 });
      const strip = page.getByTestId('segment-strip');
      await strip.locator('path').waitFor();
      await screenshot(page, 'templates-segment-overview');

      // A click in the middle puts a part there; dragging it moves it.
      const box = await strip.boundingBox();
      await page.mouse.click(box.x + box.width * 0.3, box.y + box.height / 2);
      const selection = page.getByRole('slider', { name: 'Part of the sound' });
      await selection.waitFor();
      const picked = await selection.boundingBox();
      await page.mouse.move(picked.x + picked.width / 2, picked.y + picked.height / 2);
      await page.mouse.down();
      await page.mouse.move(box.x + box.width * 0.5 + 1, picked.y + picked.height / 2, { steps: 5 });
      await page.mouse.up();
      const at = Number(await selection.getAttribute('aria-valuenow'));
      assert.ok(Math.abs(at - 3600) < 60, `the part was dragged to about 1:00:00, not ${at} s`);
      // Typed to the second: 1:00:10 for 3 s.
      await page.getByLabel('Start').fill('1:00:10');
      await page.getByLabel('Start').press('Enter');
      await page.getByLabel('Length (s)').fill('3');
      await page.getByText('1:00:10 to 1:00:13 of 2:00:00: the video shows this part.').waitFor();
      await page.getByText('As long as the part of the sound.').waitFor();
      await page.getByRole('img', { name: /Rendered frame at/ }).waitFor({ timeout: 60000 });
      await screenshot(page, 'templates-segment-picked');

      const out = await renderThroughDialog(page);
      expectRender(out, { width: 1080, height: 1080, duration: 3, audio: true });
      const receipt = JSON.parse(readFileSync(`${out}.provenance.json`, 'utf8'));
      assert.deepEqual([receipt.sound.inputs[0].start, receipt.sound.inputs[0].length], [3610, 3]);
      await closeDialog(page);
      const mad = await expectExactFrame(page, out, 1.5, dir, 'segment');
      // The tone's bars, not the murmur's: the frame is of the part.
      const frame = rgbFrame(out, 45);
      let bright = 0;
      for (let i = 1; i < frame.length; i += 3) if (frame[i] > 120) bright++;
      assert.ok(bright > 20000, `the bars of the tone are drawn (${bright} bright pixels)`);
      console.log('segment: exact frame vs render', (mad * 100).toFixed(3), '%');
    },
  ));

test('cancel mid-render leaves nothing; the render survives a tab switch; backend validation errors are shown', () => {
  const tmp = tempDir('rv-e2e-tmp-');
  return withApp({ env: { TMPDIR: tmp.dir } }, async ({ page }) => {
    await page.getByRole('tab', { name: 'Templates' }).click();
    await page.getByRole('button', { name: /^16:9/ }).first().click();
    await setRange(page.getByLabel(/Template duration/), 30);
    await page.getByRole('button', { name: 'Render to MP4' }).click();
    await dialog(page).getByRole('button', { name: 'Render', exact: true }).click();
    await dialog(page).getByText(/^Frame \d+ of 900$/).waitFor({ timeout: 60000 });
    assert.equal(await dialog(page).getByRole('button', { name: 'Close' }).isDisabled(), true);
    await page.keyboard.press('Escape');
    await screenshot(page, 'templates-rendering');
    // Another tab and back: the render and its dialog are still there.
    await page.getByRole('tab', { name: 'Settings' }).click();
    await page.getByRole('tab', { name: 'Templates' }).click();
    await dialog(page).getByText('Rendering, please keep this window open.').waitFor();
    await dialog(page).getByRole('button', { name: 'Cancel' }).click();
    // A cancel is no failure: one neutral line, no alert.
    await dialog(page).getByText('Render cancelled').waitFor({ timeout: 30000 });
    assert.equal(await dialog(page).getByRole('alert').count(), 0);
    await screenshot(page, 'templates-render-cancelled');
    const home = await page.evaluate(() => fetch('/_bridge/call', { method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Reelvane-Bridge': '1' }, body: JSON.stringify({ service: 'TemplateService', method: 'DefaultOutputDir', args: [] }) }).then((r) => r.json()));
    assert.deepEqual(readdirSync(home.result), [], 'nothing is left in the output folder');
    assert.deepEqual(readdirSync(tmp.dir).filter((n) => n.startsWith('reelvane-')), [], 'no temporary folder is left');
    await dialog(page).getByRole('button', { name: 'Render again' }).click();
    await closeDialog(page);

    // What a render needs is said before Render is pressed.
    for (const [label, message] of [
      ['Slideshow', 'Add an image to render this template'],
      ['Waveform Visualizer', 'Add an audio file to render this template'],
    ]) {
      await choose(page, label);
      await page.getByRole('group', { name: 'Exact frame' }).getByText(message).waitFor();
      await page.getByRole('button', { name: 'Render to MP4' }).click();
      await dialog(page).getByText(message).waitFor();
      assert.equal(await dialog(page).getByRole('button', { name: 'Render', exact: true }).isDisabled(), true);
      await screenshot(page, `templates-missing-${label.split(' ')[0].toLowerCase()}`);
      await closeDialog(page);
    }
  }).finally(tmp.remove);
});

/** An image (PNG bytes) as RGB pixels at `w`×`h`, scaled by area averaging. */
function pixels(png, w, h) {
  return execFileSync('ffmpeg', ['-v', 'error', '-i', 'pipe:0', '-vf', `scale=${w}:${h}:flags=area`, '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'], { input: png, maxBuffer: 64 << 20 });
}

/**
 * The box of the pixels `is` picks, as fractions of the picture: [left, top,
 * right, bottom]. The outer 4 % is left out: the player's border and rounded
 * corners are not part of the frame.
 */
function inkBox(rgb, w, h, is) {
  let [x0, y0, x1, y1] = [w, h, -1, -1];
  const mx = Math.ceil(w * 0.04), my = Math.ceil(h * 0.04);
  for (let y = my; y < h - my; y++)
    for (let x = mx; x < w - mx; x++) {
      const i = (y * w + x) * 3;
      if (!is(rgb[i], rgb[i + 1], rgb[i + 2])) continue;
      x0 = Math.min(x0, x), y0 = Math.min(y0, y), x1 = Math.max(x1, x), y1 = Math.max(y1, y);
    }
  assert.ok(x1 >= 0, 'something is drawn');
  return [x0 / w, y0 / h, (x1 + 1) / w, (y1 + 1) / h];
}

test('the live preview lays out text and pictures where the exact frame has them, in every shape', () =>
  withApp({ viewport: { width: 1400, height: 900 } }, async ({ page, dir }) => {
    const red = join(dir, 'red.png');
    execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'color=c=0xc83232:s=640x480', '-frames:v', '1', red]);
    const wav = media.audio(join(dir, 'tone.wav'), 3);
    const farFrom = (bg) => (r, g, b) => Math.max(Math.abs(r - bg[0]), Math.abs(g - bg[1]), Math.abs(b - bg[2])) > 70;
    const isRed = (r, g, b) => r > 150 && g < 100 && b < 100;
    await page.getByRole('tab', { name: 'Templates' }).click();
    await page.locator('.tpl-screen').waitFor();
    const cases = [
      { label: 'Text Overlay', format: '9:16', setup: async () => {
          await page.getByRole('switch', { name: 'Gradient text' }).click();
        }, is: farFrom([0x0f, 0x15, 0x23]) },
      { label: 'Text Overlay', format: '1:1', setup: async () => {
          await page.getByRole('group', { name: 'Text align' }).getByRole('button', { name: 'Left' }).click();
          await page.getByLabel('Text', { exact: true }).fill('A longer headline that has to wrap inside the margins');
        }, is: farFrom([0x0f, 0x15, 0x23]) },
      { label: 'Animated Caption', format: '9:16', setup: async () => {
          await page.getByLabel('Caption text').fill('Animated captions made with Reelvane for every shape today');
          await page.getByRole('group', { name: 'Caption style' }).getByRole('button', { name: 'Tiktok' }).click();
        }, is: farFrom([0, 0, 0]) },
      { label: 'Animated Caption', format: '16:9', setup: async () => {
          await page.getByRole('group', { name: 'Caption style' }).getByRole('button', { name: 'Subtitle' }).click();
          await page.getByRole('group', { name: 'Position' }).getByRole('button', { name: 'Bottom' }).click();
          await page.getByLabel('BG (no video)', { exact: true }).fill('#808080');
        }, is: farFrom([0x80, 0x80, 0x80]) },
      { label: 'Slideshow', format: '9:16', setup: async () => {
          await webDrop(page, '.tpl-drop-target', [red]);
          await page.getByText('Images (1)').waitFor();
          await setRange(page.getByLabel(/Zoom amount/), 0);
        }, is: isRed },
      { label: 'Waveform Visualizer', format: '4:5', setup: async () => {
          await webDrop(page, '.tpl-drop-target', [wav, red]);
          await page.getByRole('group', { name: 'Cover image' }).getByText('red.png').waitFor();
        }, is: isRed },
    ];
    for (const c of cases) {
      await choose(page, c.label);
      await page.getByRole('button', { name: new RegExp(`^${c.format}`) }).first().click();
      await c.setup();
      const at = 1.0;
      await setRange(page.getByLabel(/Playhead/), at);
      const img = page.getByRole('img', { name: `Rendered frame at ${at.toFixed(2)} s` });
      await img.waitFor({ timeout: 60000 });
      const src = await img.getAttribute('src');
      const [fw, fh] = c.format === '16:9' ? [240, 135] : c.format === '1:1' ? [180, 180] : c.format === '4:5' ? [180, 225] : [135, 240];
      const exact = inkBox(pixels(Buffer.from(src.slice(src.indexOf(',') + 1), 'base64'), fw, fh), fw, fh, c.is);
      const live = inkBox(pixels(await page.locator('.tpl-player').screenshot(), fw, fh), fw, fh, c.is);
      const name = `${c.label} ${c.format}`;
      await screenshot(page, `templates-layout-${c.label.split(' ')[0].toLowerCase()}-${c.format.replace(':', 'x')}`);
      for (let k = 0; k < 4; k++)
        assert.ok(Math.abs(live[k] - exact[k]) <= 0.02, `${name}: the live preview's box ${live.map((v) => v.toFixed(3))} is not the exact frame's ${exact.map((v) => v.toFixed(3))}`);
    }
  }));

test('platform formats: the picker and the safe zone over both previews, three formats from one render', () =>
  withApp({}, async ({ page }) => {
    await page.getByRole('tab', { name: 'Templates' }).click();
    await choose(page, 'Animated Caption');
    await page.getByRole('button', { name: 'Bottom', exact: true }).click();
    const picker = page.getByRole('group', { name: 'Platforms' });
    for (const name of ['TikTok', 'YouTube', 'X']) await picker.getByRole('checkbox', { name, exact: true }).check();
    await page.getByRole('button', { name: 'Show TikTok in the preview' }).click();
    await page.getByRole('img', { name: 'Rendered frame at 0.00 s' }).waitFor({ timeout: 60000 });
    assert.equal(await page.getByRole('img', { name: 'TikTok safe zone' }).count(), 2);
    // The player keeps TikTok's portrait shape.
    const box = await page.locator('.tpl-player').boundingBox();
    assert.ok(Math.abs(box.width / box.height - 1080 / 1920) < 0.01, `the player is ${box.width} x ${box.height}`);
    await screenshot(page, 'templates-platforms-tiktok');
    await page.getByRole('button', { name: 'Show YouTube in the preview' }).click();
    await page.getByRole('img', { name: 'YouTube safe zone' }).first().waitFor();
    await page.locator('.tpl-exact-frame[data-state="ready"]').waitFor({ timeout: 60000 });
    await screenshot(page, 'templates-platforms-youtube');
    await page.getByRole('button', { name: 'Show TikTok in the preview' }).click();

    const first = await renderThroughDialog(page, 'templates-platforms-rendered');
    const others = (await dialog(page).locator('.tpl-more-path').allInnerTexts()).map((t) => t.trim());
    const want = [
      [first, 1080, 1920, /-tiktok\.mp4$/],
      [others[0], 1920, 1080, /-youtube\.mp4$/],
      [others[1], 1280, 720, /-x\.mp4$/],
    ];
    for (const [out, width, height, name] of want) {
      assert.match(out, name);
      expectRender(out, { width, height, duration: 2.3, audio: false });
      assert.ok(existsSync(out.replace(/\.mp4$/, '.poster.jpg')), `a poster beside ${out}`);
      assert.ok(existsSync(out.replace(/\.mp4$/, '.srt')) && existsSync(out.replace(/\.mp4$/, '.vtt')), `caption files beside ${out}`);
    }
    await closeDialog(page);
  }));

/** The RMS level (dBFS) of a file's sound between two times (ffmpeg's astats, on standard error); -200 for digital silence. */
function rmsOf(path, from, to) {
  let text = '';
  try {
    text = execFileSync('sh', ['-c', 'ffmpeg -nostdin -nostats -i "$0" -map 0:a:0 -af "$1" -f null - 2>&1', path, `atrim=start=${from}:end=${to},astats=measure_perchannel=none:measure_overall=RMS_level`]).toString();
  } catch (e) {
    assert.fail(`ffmpeg could not read ${path}: ${e}`);
  }
  const m = /RMS level dB: (-?[0-9.]+|-inf)/.exec(text);
  assert.ok(m, `no RMS level in ${text}`);
  return m[1] === '-inf' ? -200 : Number(m[1]);
}

test("the music bed: Animated Caption keeps the video's sound under the music, ducked and faded; the waveform fades; the fitted slideshow hides its seconds", () =>
  withApp({ viewport: { width: 1400, height: 1000 } }, async ({ page, dir }) => {
    const clip = media.video(join(dir, 'talk.mp4'), 640, 360, 3);
    const song = media.audio(join(dir, 'song.wav'), 1.5, 660);
    await page.getByRole('tab', { name: 'Templates' }).click();
    await page.locator('.tpl-screen').waitFor();
    await choose(page, 'Animated Caption');
    await page.getByRole('button', { name: /^FB Cover/ }).click();
    await webDrop(page, '.tpl-drop-target', [clip]);
    await page.getByText('Added talk.mp4 → videoPath').waitFor();
    await webDrop(page, '.tpl-drop-target', [song]);
    await page.getByText('Added song.wav → audioPath').waitFor();
    const bed = page.getByRole('region', { name: 'Music bed' });
    await bed.getByRole('checkbox', { name: 'Keep original sound' }).check();
    await setRange(bed.getByLabel('Original level'), 50);
    await setRange(bed.getByLabel('Ducking'), 60);
    await bed.getByLabel('Music fade in').fill('0.5');
    await bed.getByLabel('Music fade out').fill('0.5');
    await bed.getByLabel('Music shorter than the video').selectOption('silence');
    await page.getByLabel('Caption text').fill('music under the voice');
    await bed.getByText('60%').waitFor();
    await bed.scrollIntoViewIfNeeded();
    await screenshot(page, 'templates-music-bed');
    const out = await renderThroughDialog(page);
    expectRender(out, { width: 820, height: 312, duration: 3, audio: true });
    const receipt = JSON.parse(readFileSync(`${out}.provenance.json`, 'utf8'));
    assert.deepEqual(receipt.sound.inputs.map((i) => [i.role, i.level]), [['original', 0.5], ['music', 1]]);
    assert.equal(receipt.sound.ducking, 0.6);
    assert.equal(receipt.sound.inputs[1].fill, 'silence');
    // The voice alone starts at once (the music fades in), and plays on after the music's 1.5 s.
    assert.ok(rmsOf(out, 2, 2.8) > -40, 'the video keeps its own sound after the music');
    await closeDialog(page);

    await choose(page, 'Waveform Visualizer');
    await page.getByRole('button', { name: /^FB Cover/ }).click();
    const tone = media.audio(join(dir, 'tone.wav'), 3);
    await webDrop(page, '.tpl-drop-target', [tone]);
    await page.getByText('Added tone.wav → audioPath').waitFor();
    const fades = page.getByRole('region', { name: 'Sound fades' });
    assert.equal(await fades.getByRole('checkbox').count(), 0, 'no music bed under the sound that is drawn');
    await fades.getByLabel('Music fade in').fill('0.5');
    await fades.getByLabel('Music fade out').fill('0.5');
    await setRange(page.getByLabel(/Template duration/), 2);
    await fades.scrollIntoViewIfNeeded();
    await screenshot(page, 'templates-waveform-fades');
    const wave = await renderThroughDialog(page);
    expectRender(wave, { width: 820, height: 312, duration: 2, audio: true });
    assert.ok(rmsOf(wave, 0, 0.02) < -45, 'the sound fades in from silence');
    assert.ok(rmsOf(wave, 0.8, 1.2) > -30, 'then it plays');
    await closeDialog(page);

    await choose(page, 'Slideshow');
    await webDrop(page, '.tpl-drop-target', [media.image(join(dir, 'a.png'), 320, 240), song]);
    await page.getByText('Images (1)').waitFor();
    await page.getByRole('group', { name: 'Fit to the song' }).getByRole('button', { name: 'Pictures' }).click();
    await page.getByText('Seconds per image: set by the song — the pictures share its length.').waitFor();
    assert.equal(await page.getByLabel(/Seconds per image/).count(), 0);
    await screenshot(page, 'templates-slideshow-fit-pictures');
  }));
