// The editors with media as phones make it: a portrait photo stored sideways
// with an EXIF orientation, a portrait video stored landscape with a display
// rotation, and files of the wrong kind on each zone. What the person sees
// (the crop readout, the refusal sentences) and the exported frames.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { ffmpeg, media, probe, screenshot, webDrop, withApp } from './support.mjs';

// Upright: red, green / blue, white quadrants, 300x400.
const UPRIGHT =
  'color=white:s=300x400,drawbox=x=0:y=0:w=150:h=200:color=red:t=fill,drawbox=x=150:y=0:w=150:h=200:color=lime:t=fill,' +
  'drawbox=x=0:y=200:w=150:h=200:color=blue:t=fill';

/** A JPEG with an APP1 EXIF block whose only tag is the orientation. */
function withExifOrientation(jpeg, orientation) {
  const tiff = Buffer.from([0x4d, 0x4d, 0, 0x2a, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, orientation, 0, 0, 0, 0, 0, 0]);
  const payload = Buffer.concat([Buffer.from('Exif\0\0', 'binary'), tiff]);
  const length = payload.length + 2;
  const app1 = Buffer.concat([Buffer.from([0xff, 0xe1, length >> 8, length & 0xff]), payload]);
  return Buffer.concat([jpeg.subarray(0, 2), app1, jpeg.subarray(2)]);
}

/** A portrait photo stored landscape (400x300) with EXIF orientation 6, as phones save them. */
function sidewaysPhoto(path) {
  ffmpeg('-f', 'lavfi', '-i', UPRIGHT, '-frames:v', '1', '-vf', 'transpose=cclock', '-q:v', '2', path);
  writeFileSync(path, withExifOrientation(readFileSync(path), 6));
  return path;
}

/** A portrait video stored landscape with a display rotation. */
function rotatedVideo(dir, path) {
  const stored = join(dir, 'stored.mp4');
  ffmpeg('-f', 'lavfi', '-i', UPRIGHT, '-f', 'lavfi', '-i', 'sine=d=3', '-t', '3', '-r', '25', '-vf', 'transpose=clock', '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', stored);
  ffmpeg('-i', stored, '-c', 'copy', '-metadata:s:v:0', 'rotate=90', path);
  return path;
}

/** The colour at a fraction of the frame 0.5 s into a video. */
function colourAt(path, fx, fy) {
  const { width, height } = probe(path);
  const rgb = execFileSync('ffmpeg', ['-v', 'error', '-ss', '0.5', '-i', path, '-frames:v', '1', '-f', 'rawvideo', '-pix_fmt', 'rgb24', 'pipe:1'], {
    maxBuffer: 64 << 20,
  });
  const x = Math.min(width - 1, Math.floor(fx * width));
  const y = Math.min(height - 1, Math.floor(fy * height));
  const i = 3 * (y * width + x);
  return [rgb[i], rgb[i + 1], rgb[i + 2]];
}

function expectUpright(path) {
  const near = (got, want, where) => assert.ok(got.reduce((s, v, k) => s + Math.abs(v - want[k]), 0) < 90, `${where}: ${got} is not ${want}`);
  near(colourAt(path, 0.25, 0.25), [255, 0, 0], 'top left');
  near(colourAt(path, 0.75, 0.25), [0, 255, 0], 'top right');
  near(colourAt(path, 0.25, 0.75), [0, 0, 255], 'bottom left');
  near(colourAt(path, 0.75, 0.75), [255, 255, 255], 'bottom right');
}

async function expectSentence(page, editor, sentence) {
  const alert = page.locator(`[data-editor=${editor}] [role=alert] p`).first();
  await alert.getByText(sentence, { exact: true }).waitFor();
}

async function exportAndWait(page) {
  await page.getByRole('button', { name: 'Export Video' }).click();
  const outcome = page.locator('.editor-success, .editor-error').first();
  await outcome.waitFor({ timeout: 90000 });
  assert.equal(await outcome.innerText().then((t) => t.split('\n')[0]), 'Exported!');
}

test('Image + Audio: a sideways-stored phone photo crops and exports upright; wrong files are refused plainly', () =>
  withApp({ dialogAnswers: (dir) => [{ path: join(dir, 'portrait.mp4') }] }, async ({ page, dir }) => {
    const out = join(dir, 'portrait.mp4');
    const photo = sidewaysPhoto(join(dir, 'IMG_0420.jpg'));
    const song = media.audio(join(dir, 'song.mp3'), 3);
    const notes = join(dir, 'notes.txt');
    writeFileSync(notes, 'shopping list\n');
    const invoice = join(dir, 'invoice.pdf');
    writeFileSync(invoice, '%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\n%%EOF\n');

    // Wrong kinds on each zone, each with one sentence and nothing taken.
    await webDrop(page, '[data-editor=image] .drop-zone[aria-label=Image]', [song]);
    await expectSentence(page, 'image', 'song.mp3 is a sound file — drop it on Audio');
    await screenshot(page, 'real-media-image-refused-sound');
    await webDrop(page, '[data-editor=image] .drop-zone[aria-label=Image]', [notes]);
    await expectSentence(page, 'image', 'notes.txt cannot be read as a picture — choose a PNG, JPEG or WebP image');
    await webDrop(page, '[data-editor=image] .drop-zone[aria-label=Audio]', [photo]);
    await expectSentence(page, 'image', 'IMG_0420.jpg is a picture — drop it on Image');
    await webDrop(page, '[data-editor=image] .drop-zone[aria-label=Audio]', [invoice]);
    await expectSentence(page, 'image', 'invoice.pdf cannot be read as sound — choose an MP3, WAV, M4A, AAC, OGG or FLAC file');
    // The technical cause is there for whoever wants it, behind Details.
    await page.locator('[data-editor=image] [role=alert] summary', { hasText: 'Details' }).waitFor();
    await screenshot(page, 'real-media-image-refused-pdf');
    assert.equal(await page.getByRole('button', { name: /^Select / }).count(), 2, 'nothing was taken');

    // Both files dropped together go each to their own slot.
    await webDrop(page, '[data-editor=image]', [song, photo]);
    await page.getByRole('group', { name: 'Crop preset' }).waitFor();
    await page.locator('[data-trimmer=audio]').waitFor();
    await page.getByText('The video will be 0:03 long.').waitFor();

    // The crop works on the photo as it is shown: 300x400, not the stored 400x300.
    await page.getByRole('button', { name: /^9:16/ }).click();
    await page.getByText('Crop: 225 x 400 px → 1080 x 1920 px').waitFor();
    const box = await page.locator('.crop-media').boundingBox();
    assert.ok(Math.abs(box.width / box.height - 0.75) < 0.02, `the preview is ${box.width}x${box.height}, not portrait 3:4`);
    await page.getByLabel('Quality').selectOption('fast');
    await screenshot(page, 'real-media-image-portrait');
    await exportAndWait(page);

    const info = probe(out);
    assert.deepEqual([info.width, info.height, info.audio], [1080, 1920, true]);
    expectUpright(out);
  }));

test('Audio: a rotated phone video crops and exports as shown; wrong files are refused plainly', () =>
  withApp({ dialogAnswers: (dir) => [{ path: join(dir, 'square.mp4') }] }, async ({ page, dir }) => {
    const out = join(dir, 'square.mp4');
    const video = rotatedVideo(dir, join(dir, 'VID_0007.mp4'));
    const music = media.audio(join(dir, 'music.wav'), 6, 660);
    const still = media.image(join(dir, 'still.png'), 320, 240);
    const voice = join(dir, 'voice.m4a');
    ffmpeg('-f', 'lavfi', '-i', 'sine=d=2', voice);
    const silent = join(dir, 'silent.mp4');
    ffmpeg('-f', 'lavfi', '-i', 'testsrc2=s=160x120:d=2', '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', silent);

    await page.getByRole('tab', { name: 'Audio', exact: true }).click();
    await page.locator('[data-editor=video]').waitFor();
    await webDrop(page, '[data-editor=video] .drop-zone[aria-label=Video]', [still]);
    await expectSentence(page, 'video', 'still.png is a picture — use Image + Audio for pictures');
    await webDrop(page, '[data-editor=video] .drop-zone[aria-label=Video]', [voice]);
    await expectSentence(page, 'video', 'voice.m4a has no picture — drop it on Audio');
    await webDrop(page, '[data-editor=video] .drop-zone[aria-label=Audio]', [silent]);
    await expectSentence(page, 'video', 'silent.mp4 has no sound — choose a file with sound');
    await screenshot(page, 'real-media-video-refused');

    await webDrop(page, '[data-editor=video] .drop-zone[aria-label=Video]', [video]);
    await page.locator('[data-trimmer=video]').waitFor();
    await webDrop(page, '[data-editor=video] .drop-zone[aria-label=Audio]', [music]);
    await page.locator('[data-trimmer=audio]').waitFor();
    await page.getByText('The video will be 0:03 long.').waitFor();

    // Shown 300x400 (stored 400x300 with a quarter turn): the square is 300 wide.
    await page.getByRole('button', { name: /^1:1/ }).click();
    await page.getByText('Crop: 300 x 300 px → 1080 x 1080 px').waitFor();
    const box = await page.locator('.crop-media').boundingBox();
    assert.ok(Math.abs(box.width / box.height - 0.75) < 0.02, `the preview box is ${box.width}x${box.height}, not portrait 3:4`);
    await page.getByLabel('Quality').selectOption('fast');
    await screenshot(page, 'real-media-video-portrait');
    await exportAndWait(page);

    const info = probe(out);
    assert.deepEqual([info.width, info.height, info.audio], [1080, 1080, true]);
    // The middle square of the upright picture: the quadrant edges sit at its middle.
    const near = (got, want, where) => assert.ok(got.reduce((s, v, k) => s + Math.abs(v - want[k]), 0) < 90, `${where}: ${got} is not ${want}`);
    near(colourAt(out, 0.25, 0.2), [255, 0, 0], 'top left');
    near(colourAt(out, 0.75, 0.2), [0, 255, 0], 'top right');
    near(colourAt(out, 0.25, 0.8), [0, 0, 255], 'bottom left');
    near(colourAt(out, 0.75, 0.8), [255, 255, 255], 'bottom right');
  }));
