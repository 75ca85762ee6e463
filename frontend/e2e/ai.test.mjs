// The AI screens end to end: the real `reelvane --headless` (the testbed build, for its short polls) with its keys in a
// real GNOME Keyring (a private D-Bus session from tests/prefs/with-keyring.sh),
// the loopback Google and Runway stand-ins of the C++ tests
// (build/reelvane-provider-fakes) behind REELVANE_GOOGLE_API_BASE and
// REELVANE_RUNWAY_API_BASE, and Debian's Chromium.
//
// One program and one keyring for the whole run, so the steps build on each
// other: the key form first (no key yet), then every generation.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { launchChromium, media, probe, screenshot, startReelvane, tempDir } from './support.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const withKeyring = resolve(here, '../../tests/prefs/with-keyring.sh');

if (!process.env.REELVANE_E2E_IN_KEYRING) {
  // Runs this file again inside its own D-Bus session with an unlocked keyring.
  test('AI screens (inside a private keyring session)', () => {
    // Not as a child of this test runner: it would skip a nested run.
    const { NODE_TEST_CONTEXT: _, ...env } = process.env;
    const r = spawnSync(withKeyring, [process.execPath, fileURLToPath(import.meta.url)], {
      env: { ...env, REELVANE_E2E_IN_KEYRING: '1' },
      stdio: 'inherit',
      timeout: 540000,
    });
    assert.equal(r.status, 0, 'the AI end-to-end tests passed');
  });
} else {
  test('AI screens', { timeout: 480000 }, async (t) => {
    const fakes = await startFakes();
    const work = tempDir();
    const out = join(work.dir, 'out', 'ai-story.mp4');
    mkdirSync(dirname(out));
    const app = await startReelvane({
      // The testbed: the program with the provider waits of its environment.
      binary: join(dirname(process.env.REELVANE_BINARY), 'reelvane-update-testbed'),
      dialogAnswers: [{ path: out }],
      env: {
        REELVANE_GOOGLE_API_BASE: fakes.google,
        REELVANE_RUNWAY_API_BASE: fakes.runway,
        REELVANE_RUNWAY_POLL_INTERVAL_MS: '100',
        REELVANE_GOOGLE_POLL_INTERVAL_MS: '100',
      },
    });
    const browser = await launchChromium();
    const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
    const pageErrors = [];
    const consoleLines = [];
    const requests = [];
    page.on('pageerror', (e) => pageErrors.push(e.message));
    page.on('console', (m) => consoleLines.push(m.text()));
    page.on('request', (r) => requests.push({ url: r.url(), body: r.postData() ?? '', headers: JSON.stringify(r.headers()) }));
    try {
      await page.goto(app.url);
      const aiTab = page.getByRole('tab', { name: 'AI Generate' });
      await aiTab.waitFor();
      await page.waitForFunction(() => !document.querySelector('#tab-ai-generate')?.hasAttribute('disabled'));
      await aiTab.click();
      const imagePanel = page.locator('[data-panel=image]');
      // Each step; a failing one leaves a screenshot of what the page showed.
      const step = (name, body) =>
        t.test(name, async () => {
          try {
            await body();
          } catch (e) {
            await screenshot(page, `ai-failed-${name.slice(0, 24).replace(/[^a-z0-9]+/gi, '-')}`).catch(() => {});
            throw e;
          }
        });
      const videoPanel = page.locator('[data-panel=video]');

      await step('no key: the API Keys form opens at once, without Cancel; keys are saved to the keyring and never reach the page', async () => {
        await page.getByRole('heading', { name: 'API Keys' }).waitFor();
        await page.getByText('Your keys are stored in the system keyring on this computer.').waitFor();
        assert.equal(await page.getByRole('button', { name: 'Cancel' }).count(), 0);
        assert.equal(await page.getByRole('button', { name: 'Save Keys' }).isDisabled(), true);
        await screenshot(page, 'ai-keys-form');
        const googleCanary = 'AIzaCANARY-google-7f3e91';
        const runwayCanary = 'rwCANARY-runway-2b8c44';
        await page.getByLabel('Google API Key').pressSequentially(` ${googleCanary} `);
        await page.getByLabel('Runway API Key').pressSequentially(runwayCanary);
        await page.getByRole('button', { name: 'Show' }).first().click();
        await page.getByRole('button', { name: 'Save Keys' }).click();
        await page.getByRole('tab', { name: 'Image Generation' }).waitFor();
        await page.getByRole('button', { name: 'Check Runway Credits' }).waitFor();
        for (const canary of [googleCanary, runwayCanary]) {
          const html = await page.evaluate(() => document.documentElement.outerHTML);
          assert.ok(!html.includes(canary), 'the key is in no element or attribute');
          const values = await page.evaluate(() => Array.from(document.querySelectorAll('input, textarea'), (e) => e.value).join('\n'));
          assert.ok(!values.includes(canary), 'the key is in no field');
          assert.deepEqual(consoleLines.filter((l) => l.includes(canary)), [], 'the key is in no console message');
          const carrying = requests.filter((r) => r.url.includes(canary) || r.body.includes(canary) || r.headers.includes(canary));
          assert.equal(carrying.length, 1, 'exactly one request carries the key');
          assert.match(carrying[0].url, /\/_bridge\/call/);
          assert.match(carrying[0].body, canary === googleCanary ? /"SetAPIKey"/ : /"SetRunwayAPIKey"/);
          // Trimmed before it was sent.
          assert.ok(carrying[0].body.includes(`"${canary}"`));
          assert.ok(!readFileSync(join(app.home, '.config', 'reelvane', 'reelvane.log'), 'utf8').includes(canary), 'the key is not in the log file');
        }
        // The status the backend reports now comes from the keyring.
        const status = await page.evaluate(() =>
          fetch('/_bridge/call', { method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Reelvane-Bridge': '1' }, body: JSON.stringify({ service: 'PreferencesService', method: 'GetAPIKeyStatus', args: [] }) }).then((r) => r.json()),
        );
        assert.equal(JSON.stringify(status).includes('"google":true') && JSON.stringify(status).includes('"runway":true'), true, JSON.stringify(status));
        // Opening the form again: Cancel is there, and blank fields keep the keys.
        await page.getByRole('button', { name: 'API Keys' }).click();
        await page.getByText('Google API key configured. Leave blank to keep it.').waitFor();
        await page.getByText('Runway API key configured. Leave blank to keep it.').waitFor();
        await screenshot(page, 'ai-keys-form-configured');
        await page.getByRole('button', { name: 'Cancel' }).click();
        await page.getByRole('tab', { name: 'Image Generation' }).waitFor();
        // Saving only a Runway key sends only that one; the Google key stays.
        const before = requests.length;
        await page.getByRole('button', { name: 'API Keys' }).click();
        await page.getByLabel('Runway API Key').pressSequentially('rw-second-key-0001');
        await page.getByRole('button', { name: 'Save Keys' }).click();
        await page.getByRole('tab', { name: 'Image Generation' }).waitFor();
        const saves = requests.slice(before).filter((r) => /"Set(Runway)?APIKey"/.test(r.body));
        assert.deepEqual(saves.map((r) => JSON.parse(r.body).method), ['SetRunwayAPIKey']);
        const after = await page.evaluate(() =>
          fetch('/_bridge/call', { method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Reelvane-Bridge': '1' }, body: JSON.stringify({ service: 'PreferencesService', method: 'GetAPIKeyStatus', args: [] }) }).then((r) => r.json()),
        );
        assert.deepEqual(after.result, { google: true, runway: true });
      });

      await step('Google text-to-image: the result shows in the grid', async () => {
        await imagePanel.getByLabel('Prompt', { exact: true }).fill('a lighthouse at dusk');
        await imagePanel.getByRole('button', { name: 'Generate Image' }).click();
        const img = imagePanel.locator('.ai-grid img');
        await img.first().waitFor({ timeout: 60000 });
        assert.match(await img.first().getAttribute('src'), /^data:image\/png;base64,/);
        assert.ok(await img.first().evaluate((e) => e.complete && e.naturalWidth > 0), 'the preview decodes');
        await screenshot(page, 'ai-image-google');
      });

      let googleImage = '';
      await step('Runway text-to-image: the result shows in the grid, with the balance', async () => {
        googleImage = await imagePanel.locator('.ai-result').first().getAttribute('data-result-path');
        await imagePanel.getByRole('button', { name: /^Runway/ }).click();
        await imagePanel.getByLabel('Prompt', { exact: true }).fill('a fox in snow');
        await imagePanel.getByRole('button', { name: 'Generate Image' }).click();
        const result = imagePanel.locator('.ai-result');
        await page.waitForFunction(() => document.querySelector('[data-panel=image] .ai-result')?.getAttribute('data-result-path')?.includes('reelvane-runway-'), null, { timeout: 60000 });
        await result.locator('img').waitFor();
        await imagePanel.getByText('Balance: 120 credits').waitFor();
        await screenshot(page, 'ai-image-runway');
      });

      await step('a provider error shows its text, as text', async () => {
        await fakes.send('google-image-error 400 {"error":{"code":400,"message":"Prompt rejected: <b>unsafe</b> <img src=x onerror=alert(1)>","status":"INVALID_ARGUMENT"}}');
        await imagePanel.getByRole('button', { name: /^Google/ }).click();
        await imagePanel.getByLabel('Prompt', { exact: true }).fill('something');
        await imagePanel.getByRole('button', { name: 'Generate Image' }).click();
        const error = imagePanel.locator('.ai-error');
        await error.waitFor({ timeout: 30000 });
        assert.match(await error.innerText(), /Prompt rejected: <b>unsafe<\/b> <img src=x onerror=alert\(1\)>/);
        assert.equal(await error.locator('b, img').count(), 0, 'nothing of the text became markup');
        await screenshot(page, 'ai-error');
        await fakes.send('reset');
      });

      await step('cancel mid-generation; switching tabs keeps the generation', async () => {
        await fakes.send('google-stall-images on');
        await imagePanel.getByRole('button', { name: 'Generate Image' }).click();
        const cancel = imagePanel.getByRole('button', { name: 'Cancel' });
        await cancel.waitFor();
        // Another tab and back: still running.
        await page.getByRole('tab', { name: 'Settings' }).click();
        await page.getByRole('tab', { name: 'AI Generate' }).click();
        await cancel.waitFor();
        assert.equal(await imagePanel.getByRole('button', { name: /^Runway/ }).isDisabled(), true, 'providers are locked while busy');
        await screenshot(page, 'ai-busy');
        await cancel.click();
        const error = imagePanel.locator('.ai-error');
        await error.waitFor({ timeout: 10000 });
        assert.match(await error.innerText(), /cancelled/);
        await imagePanel.getByRole('button', { name: 'Generate Image' }).waitFor();
        await screenshot(page, 'ai-cancelled');
        await fakes.send('google-stall-images off');
      });

      await step('Veo text-to-video: the result plays', async () => {
        await page.getByRole('tab', { name: 'Video Generation' }).click();
        await videoPanel.getByLabel('Prompt', { exact: true }).fill('a drone shot over a misty forest');
        await videoPanel.getByRole('button', { name: 'Generate Video' }).click();
        await videoPanel.getByRole('button', { name: 'Cancel' }).waitFor();
        await screenshot(page, 'ai-video-busy');
        const video = videoPanel.locator('video.ai-video');
        await video.waitFor({ timeout: 90000 });
        await page.waitForFunction(() => {
          const v = document.querySelector('[data-panel=video] video.ai-video');
          return v && v.readyState >= 2 && v.currentTime > 0;
        }, null, { timeout: 30000 });
        assert.match(await video.getAttribute('data-result-path'), /reelvane-genai-.*\/veo_.*\.mp4$/);
        await screenshot(page, 'ai-video-veo');
      });

      await step('Runway video: the result plays', async () => {
        await fakes.send('runway-output video');
        await videoPanel.getByRole('button', { name: /^Runway/ }).click();
        await videoPanel.getByRole('button', { name: 'Generate Video' }).click();
        await page.waitForFunction(() => document.querySelector('[data-panel=video] video.ai-video')?.getAttribute('data-result-path')?.includes('reelvane-runway-'), null, { timeout: 60000 });
        await page.waitForFunction(() => document.querySelector('[data-panel=video] video.ai-video')?.readyState >= 2, null, { timeout: 30000 });
        await screenshot(page, 'ai-video-runway');
        await fakes.send('reset');
        // The video goes to Audio, whose AI Refine uses Runway.
        const videoPath = await videoPanel.locator('video.ai-video').getAttribute('data-result-path');
        await videoPanel.getByRole('button', { name: 'Use in Audio' }).click();
        const editor = page.locator('[data-editor=video]');
        await editor.getByText('Video refinement uses Runway').waitFor({ timeout: 30000 });
        assert.equal(await editor.locator('[role=group][aria-label=Video]').first().innerText().then((t) => t.includes(videoPath.split('/').pop())), true);
        // The hand-off's prompt becomes the refinement prompt once the video has loaded.
        await page.waitForFunction(
          () => document.querySelector('[data-editor=video] [aria-label="AI Refine"] textarea')?.value === 'a drone shot over a misty forest',
          null,
          { timeout: 30000 },
        );
        await editor.locator('video').first().waitFor({ timeout: 30000 });
        await screenshot(page, 'ai-handoff-replace-audio');
        await page.getByRole('tab', { name: 'AI Generate' }).click();
        await page.getByRole('tab', { name: 'Image Generation' }).waitFor();
      });

      await step('the Omni panel: conversations, references and its enable rule', async () => {
        await page.getByRole('tab', { name: 'Video Generation' }).click();
        await videoPanel.getByRole('button', { name: /^Gemini Omni/ }).click();
        await videoPanel.getByText('Image references (0/5)').waitFor();
        await videoPanel.getByText('No conversations yet. Generate a video to start one.').waitFor({ timeout: 15000 });
        const generateVideo = videoPanel.getByRole('button', { name: 'Generate Video' });
        await videoPanel.getByLabel('Prompt', { exact: true }).fill('');
        assert.equal(await generateVideo.isDisabled(), true, 'no prompt and no references');
        await videoPanel.getByLabel('Prompt', { exact: true }).fill('a violinist on a rooftop');
        assert.equal(await generateVideo.isDisabled(), false);
        assert.equal(await videoPanel.getByLabel(/Use my AI avatar/).isDisabled(), true, 'no avatar configured');
        await screenshot(page, 'ai-omni');
        await page.getByRole('tab', { name: 'Image Generation' }).click();
      });

      await step('a generated image goes to the Image + Audio editor and exports', async () => {
        await page.getByRole('tab', { name: 'Image Generation' }).click();
        // The Google result was replaced by the later ones: generate one again.
        await imagePanel.getByLabel('Prompt', { exact: true }).fill('a lighthouse at dusk');
        await imagePanel.getByRole('button', { name: 'Generate Image' }).click();
        await imagePanel.locator('.ai-grid img').first().waitFor({ timeout: 60000 });
        assert.ok(googleImage);
        await imagePanel.getByRole('button', { name: 'Use in Image+Audio' }).first().click();
        await page.locator('[data-editor=image]').waitFor();
        await page.getByRole('group', { name: 'Crop preset' }).waitFor({ timeout: 30000 });
        const audio = media.audio(join(work.dir, 'tone.wav'), 3);
        const { webDrop } = await import('./support.mjs');
        await webDrop(page, '[data-editor=image]', [audio]);
        await page.locator('[data-trimmer=audio]').waitFor();
        await screenshot(page, 'ai-handoff-editor');
        await page.getByRole('button', { name: 'Export Video' }).click();
        const outcome = page.locator('.editor-success, .editor-error').first();
        await outcome.waitFor({ timeout: 90000 });
        assert.equal((await outcome.innerText()).split('\n')[0], 'Exported!');
        assert.ok(existsSync(out));
        const info = probe(out);
        assert.ok(info.width > 0 && info.audio, JSON.stringify(info));
      });

      await step('AI Refine in the editor, then back to the original through the history', async () => {
        const editor = page.locator('[data-editor=image]');
        const refine = editor.getByRole('region', { name: 'AI Refine' });
        // The hand-off's prompt is the first refinement prompt.
        assert.equal(await refine.getByLabel('Refinement prompt').inputValue(), 'a lighthouse at dusk');
        await refine.getByLabel('Refinement prompt').fill('warmer light');
        await refine.getByRole('button', { name: 'Refine', exact: true }).click();
        const history = editor.getByRole('group', { name: 'History' });
        await history.waitFor({ timeout: 60000 });
        const original = history.locator('[data-version=Original]');
        const v1 = history.locator('[data-version=v1]');
        assert.equal(await v1.getAttribute('aria-pressed'), 'true');
        assert.equal(await v1.getAttribute('title'), 'warmer light');
        await screenshot(page, 'ai-refine-history');
        const zoneText = () => page.evaluate(() => document.querySelector('[data-editor=image] [role=group][aria-label=Image]')?.textContent ?? '');
        const refinedName = await zoneText();
        await original.click();
        await page.waitForFunction(() => document.querySelector('[data-version=Original]')?.getAttribute('aria-pressed') === 'true');
        assert.equal(await v1.getAttribute('aria-pressed'), 'false');
        // The original file is the editor's image again.
        await page.waitForFunction((before) => document.querySelector('[data-editor=image] [role=group][aria-label=Image]')?.textContent !== before, refinedName, { timeout: 10000 });
        assert.notEqual(await zoneText(), refinedName);
        await screenshot(page, 'ai-refine-original');
      });

      await step('an Omni conversation: a first video and one edit, still listed after a reload', async () => {
        const plays = (path) =>
          page.waitForFunction(
            (p) => {
              const v = document.querySelector('[data-panel=video] video.ai-video');
              return v?.getAttribute('data-result-path') === p && v.readyState >= 2 && v.videoWidth > 0;
            },
            path,
            { timeout: 30000 },
          );
        const openOmni = async () => {
          await page.getByRole('tab', { name: 'AI Generate' }).click();
          await page.getByRole('tab', { name: 'Video Generation' }).click();
          await videoPanel.getByRole('button', { name: /^Gemini Omni/ }).click();
        };
        await openOmni();
        const conversations = videoPanel.getByRole('region', { name: 'Conversations' });
        const entries = conversations.locator('li[data-conversation-id]');
        // A fresh data folder: nothing stored yet.
        await conversations.getByText('No conversations yet. Generate a video to start one.').waitFor({ timeout: 15000 });
        await videoPanel.getByLabel('Prompt', { exact: true }).fill('a violinist on a rooftop');
        await videoPanel.getByRole('button', { name: 'Generate Video' }).click();
        const first = await page
          .waitForFunction(() => {
            const p = document.querySelector('[data-panel=video] video.ai-video')?.getAttribute('data-result-path') ?? '';
            return /\/omni_\d+\.mp4$/.test(p) && p;
          }, null, { timeout: 60000 })
          .then((h) => h.jsonValue());
        assert.match(first, /\/omni\/Google Gemini Omni-[^/]+\/omni_\d+\.mp4$/);
        await plays(first);
        const firstSrc = await videoPanel.locator('video.ai-video').getAttribute('src');
        // The new conversation is listed, chosen, and the panel now takes an edit.
        const entry = entries.filter({ hasText: 'a violinist on a rooftop' });
        await entry.getByText('1 turn', { exact: true }).waitFor({ timeout: 15000 });
        assert.equal(await entries.count(), 1);
        const id = await entry.getAttribute('data-conversation-id');
        assert.equal(await entry.getByRole('button', { name: /a violinist on a rooftop/ }).getAttribute('aria-pressed'), 'true');
        assert.equal(await videoPanel.getByText(/^Image references/).count(), 0, 'no references editor while editing');
        await videoPanel.getByLabel('Edit instruction').fill('make the violin invisible');
        await videoPanel.getByRole('button', { name: 'Apply Edit' }).click();
        // A player labelled with the new path plays the new file, never the old one.
        const edited = await page
          .waitForFunction(([before, firstSrc]) => {
            const v = document.querySelector('[data-panel=video] video.ai-video');
            const p = v?.getAttribute('data-result-path') ?? '';
            return p !== '' && p !== before && v.getAttribute('src') !== firstSrc && p;
          }, [first, firstSrc], { timeout: 60000 })
          .then((h) => h.jsonValue());
        assert.match(edited, /\/omni_\d+\.mp4$/);
        await plays(edited);
        await entry.getByText('2 turns', { exact: true }).waitFor({ timeout: 15000 });
        assert.equal(await videoPanel.getByLabel('Edit instruction').inputValue(), '', 'the instruction is cleared after the edit');
        assert.equal(await videoPanel.locator('.ai-error').count(), 0);
        await screenshot(page, 'ai-omni-conversation');
        // After a reload the conversation comes back from the backend's store.
        await page.reload();
        await page.getByRole('tab', { name: 'AI Generate' }).waitFor();
        await page.waitForFunction(() => !document.querySelector('#tab-ai-generate')?.hasAttribute('disabled'));
        await openOmni();
        const again = conversations.locator(`li[data-conversation-id="${id}"]`);
        await again.getByText('2 turns', { exact: true }).waitFor({ timeout: 15000 });
        assert.match(await again.innerText(), /a violinist on a rooftop/);
        assert.equal(await videoPanel.locator('video.ai-video').count(), 0, 'nothing chosen yet');
        await again.getByRole('button', { name: /a violinist on a rooftop/ }).click();
        await plays(edited);
        await videoPanel.getByLabel('Edit instruction').waitFor();
        await screenshot(page, 'ai-omni-after-reload');
      });

      assert.deepEqual(pageErrors, [], 'no uncaught errors in the page');
    } finally {
      await browser.close();
      await app.stop();
      fakes.stop();
      work.remove();
    }
  });
}

/** Starts the provider stand-ins; `send` gives them a command and waits for its answer. */
async function startFakes() {
  const binary = join(dirname(process.env.REELVANE_BINARY), 'reelvane-provider-fakes');
  const child = spawn(binary, [], { env: { ...process.env, REELVANE_FAKES_LIFETIME_S: '600' }, stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  const queued = [];
  lines.on('line', (l) => (waiting.length ? waiting.shift()(l) : queued.push(l)));
  const next = () =>
    new Promise((resolve, reject) => {
      if (queued.length) return resolve(queued.shift());
      const timer = setTimeout(() => reject(new Error('the provider fakes did not answer within 30 s')), 30000);
      waiting.push((l) => {
        clearTimeout(timer);
        resolve(l);
      });
    });
  const bases = JSON.parse(await next());
  return {
    ...bases,
    async send(command) {
      child.stdin.write(`${command}\n`);
      const answer = await next();
      assert.equal(answer, 'ok', `${command}: ${answer}`);
    },
    stop() {
      child.stdin.end();
      setTimeout(() => child.exitCode === null && child.kill('SIGKILL'), 5000).unref();
    },
  };
}
