// The Templates screen's exact frame against the real backend in headless
// Chromium: the time from a change of a property (the text overlay's text, at
// 1:1 and 9:16, the playhead at 2 s) to the new exact frame on screen, which
// includes the screen's 250 ms wait for the settings to stay put. Median of
// the runs per format; the bench prints the figures, it sets no goal of its
// own (the preview bench compares the frame with the render).
// Usage: REELVANE_BINARY=build/reelvane node bench/frontend/exact_frame_bench.mjs [runs]
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const frontend = resolve(here, '../../frontend');
const { withApp } = await import(pathToFileURL(join(frontend, 'e2e/support.mjs')).href);
const runs = Number(process.argv[2] ?? 7);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

await withApp({ viewport: { width: 1400, height: 900 } }, async ({ page }) => {
  await page.getByRole('tab', { name: 'Templates' }).click();
  await page.locator('.tpl-screen').waitFor();
  await page.getByLabel(/Playhead/).evaluate((el) => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, '2');
    el.dispatchEvent(new Event('input', { bubbles: true }));
  });
  for (const format of ['1:1', '9:16']) {
    await page.getByRole('button', { name: new RegExp(`^${format}`) }).first().click();
    await page.getByRole('img', { name: /Rendered frame at/ }).waitFor({ timeout: 60000 });
    const times = [];
    for (let i = 0; i < runs; i++) {
      const before = await page.getByRole('img', { name: /Rendered frame/ }).getAttribute('src');
      const t0 = Date.now();
      await page.getByLabel('Text', { exact: true }).fill(`Make videos\nrun ${format} ${i}`);
      await page.waitForFunction(
        (old) => {
          const img = document.querySelector('.tpl-exact-frame img');
          return img && img.alt.startsWith('Rendered frame at') && img.getAttribute('src') !== old;
        },
        before,
        { timeout: 60000, polling: 10 },
      );
      times.push(Date.now() - t0);
    }
    console.log(`exact frame on screen after a change, TextOverlay ${format} at 2 s: median ${median(times)} ms (${runs} runs: ${times.join(', ')} ms)`);
  }
});
