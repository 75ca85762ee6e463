// The Templates screen's exact frame against the real backend in headless
// Chromium: the time from a change of a property to the new exact frame on
// screen, which includes the screen's 250 ms wait for the settings to stay
// put. Every template at 9:16 (1080x1920) with the playhead at 2 s (the text
// overlay also at 1:1): the overlay's text, the caption's text, the
// slideshow's letterbox colour over two photos, the waveform's title over a
// song and over a 15 s part of a three-hour episode. Median of the runs per
// case, with the machine's load; the bench prints the figures, it sets no
// goal of its own (the preview bench compares the frame with the render).
// Usage: REELVANE_BINARY=build/reelvane node bench/frontend/exact_frame_bench.mjs [runs]
import { loadavg, cpus } from 'node:os';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const frontend = resolve(here, '../../frontend');
const { ffmpeg, media, webDrop, withApp } = await import(pathToFileURL(join(frontend, 'e2e/support.mjs')).href);
const runs = Number(process.argv[2] ?? 7);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function setRange(locator, value) {
  await locator.evaluate((el, v) => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, String(v));
    el.dispatchEvent(new Event('input', { bubbles: true }));
  }, value);
}

await withApp(
  { viewport: { width: 1400, height: 900 }, dialogAnswers: (dir) => [{ path: join(dir, 'song.wav') }, { path: join(dir, 'episode.wav') }] },
  async ({ page, dir }) => {
    media.image(join(dir, 'one.png'), 1600, 1200);
    media.image(join(dir, 'two.png'), 1200, 1600);
    media.audio(join(dir, 'song.wav'), 8);
    ffmpeg('-f', 'lavfi', '-i', "aevalsrc='0.6*sin(2*PI*(200+t/20)*t)':s=1000:d=10800", '-c:a', 'pcm_u8', join(dir, 'episode.wav'));
    await page.getByRole('tab', { name: 'Templates' }).click();
    await page.locator('.tpl-screen').waitFor();

    const choose = (label) => page.locator('.tpl-choice', { hasText: label }).click();
    const cases = [
      { name: 'TextOverlay 1:1', format: '1:1', setup: () => choose('Text Overlay'), change: (i) => page.getByLabel('Text', { exact: true }).fill(`Make videos\nrun ${i}`) },
      { name: 'TextOverlay 9:16', format: '9:16', setup: () => choose('Text Overlay'), change: (i) => page.getByLabel('Text', { exact: true }).fill(`Make videos\nportrait ${i}`) },
      { name: 'AnimatedCaption 9:16', format: '9:16', setup: () => choose('Animated Caption'), change: (i) => page.getByLabel('Caption text', { exact: true }).fill(`Captions that follow along ${i}`) },
      {
        name: 'KenBurnsSlideshow 9:16, two photos',
        format: '9:16',
        setup: async () => {
          await choose('Slideshow');
          await webDrop(page, '.tpl-drop-target', [join(dir, 'one.png'), join(dir, 'two.png')]);
          await page.getByText('Images (2)').waitFor();
        },
        change: (i) => page.getByLabel('Letterbox color', { exact: true }).fill(`#${(0x101010 + i * 0x0a0a0a).toString(16)}`),
      },
      {
        name: 'WaveformVisualizer 9:16, an 8 s song',
        format: '9:16',
        setup: async () => {
          await choose('Waveform Visualizer');
          await page.getByRole('button', { name: 'Select Audio file' }).click();
          await page.getByRole('group', { name: 'Audio file' }).getByText('song.wav').waitFor();
        },
        change: (i) => page.getByLabel('Title (optional)').fill(`Night drive ${i}`),
      },
      {
        name: 'WaveformVisualizer 9:16, 15 s from 1:30:00 of a 3-hour episode',
        format: '9:16',
        setup: async () => {
          await page.getByRole('button', { name: 'Remove song.wav' }).click();
          await page.getByRole('button', { name: 'Select Audio file' }).click();
          await page.getByText(/The sound lasts 3:00:00/).waitFor({ timeout: 120000 });
          await page.getByLabel('Start').fill('1:30:00');
          await page.getByLabel('Start').press('Enter');
          await page.getByLabel('Length (s)').fill('15');
          await page.getByText(/1:30:00 to 1:30:15 of 3:00:00/).waitFor();
        },
        change: (i) => page.getByLabel('Title (optional)').fill(`Episode part ${i}`),
      },
    ];
    for (const c of cases) {
      await c.setup();
      await page.getByRole('button', { name: new RegExp(`^${c.format}`) }).first().click();
      await setRange(page.getByLabel(/Playhead/), 2);
      await page.getByRole('img', { name: /Rendered frame at 2.00/ }).waitFor({ timeout: 120000 });
      const times = [];
      for (let i = 0; i < runs; i++) {
        const before = await page.getByRole('img', { name: /Rendered frame/ }).getAttribute('src');
        const t0 = Date.now();
        await c.change(i);
        await page.waitForFunction(
          (old) => {
            const img = document.querySelector('.tpl-exact-frame img');
            return img && img.alt.startsWith('Rendered frame at') && img.getAttribute('src') !== old;
          },
          before,
          { timeout: 120000, polling: 10 },
        );
        times.push(Date.now() - t0);
      }
      console.log(
        `exact frame on screen after a change, ${c.name} at 2 s: median ${median(times)} ms (${runs} runs: ${times.join(', ')} ms; load ${loadavg()[0].toFixed(0)} on ${cpus().length} cores)`,
      );
    }
  },
);
