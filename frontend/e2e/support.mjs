// Shared by the end-to-end tests: the real `reelvane --headless`, Debian's
// Chromium through Playwright, media made by ffmpeg, the screenshot folder.
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

export function chromiumPath() {
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    try {
      return execFileSync('which', [name]).toString().trim();
    } catch {}
  }
  throw new Error('no chromium on PATH');
}

/** A private folder, removed by the returned function. */
export function tempDir(prefix = 'rv-e2e-') {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

/**
 * The environment of a program a test starts: HOME, the XDG folders and
 * TMPDIR all inside `home` (made here), so that it shares nothing with the
 * machine, another test or an earlier run.
 */
export function privateEnv(home) {
  const env = {
    HOME: home,
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_DATA_HOME: join(home, '.local/share'),
    XDG_CACHE_HOME: join(home, '.cache'),
    XDG_STATE_HOME: join(home, '.local/state'),
    XDG_RUNTIME_DIR: join(home, 'run'),
    TMPDIR: join(home, 'tmp'),
  };
  for (const dir of [env.XDG_RUNTIME_DIR, env.TMPDIR]) mkdirSync(dir, { recursive: true, mode: 0o700 });
  return env;
}

/**
 * Starts `reelvane --headless --port 0` with a private HOME, XDG folders and TMPDIR. `dialogAnswers`
 * (a list of {path} or {cancel: true}) answers the native dialogs in order;
 * `env` adds to or replaces the environment (PATH without ffmpeg, say);
 * `binary` replaces the program (the update testbed, say).
 */
export async function startReelvane({ dialogAnswers = [], env = {}, binary = process.env.REELVANE_BINARY, home: keptHome } = {}) {
  // A given home is the caller's (a restart keeps its data); a fresh one is removed on stop.
  const home = keptHome ?? mkdtempSync(join(tmpdir(), 'rv-e2e-home-'));
  const answers = join(home, `dialog-answers-${process.hrtime.bigint()}.json`);
  writeFileSync(answers, JSON.stringify(dialogAnswers));
  const child = spawn(binary, ['--headless', '--port', '0'], {
    env: { ...process.env, ...privateEnv(home), REELVANE_DIALOG_ANSWERS: answers, ...env },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const line = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('reelvane did not announce its address within 30 s')), 30000);
    createInterface({ input: child.stdout }).once('line', (l) => {
      clearTimeout(timer);
      resolve(l);
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`reelvane exited with ${code}`));
    });
  });
  const url = line.replace('Reelvane is running at ', '');
  return {
    url,
    home,
    async stop() {
      if (child.exitCode === null) {
        child.kill('SIGTERM');
        const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
        await new Promise((r) => child.once('exit', r));
        clearTimeout(timer);
      }
      if (!keptHome) rmSync(home, { recursive: true, force: true });
    },
  };
}

export function launchChromium() {
  return chromium.launch({
    executablePath: chromiumPath(),
    args: ['--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run', '--autoplay-policy=no-user-gesture-required'],
  });
}

/** Runs ffmpeg quietly; throws with its output on failure. */
export function ffmpeg(...args) {
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args], { stdio: ['ignore', 'ignore', 'pipe'] });
}

/** Width, height (of the first video stream) and duration of a media file, by ffprobe. */
export function probe(path) {
  const out = JSON.parse(
    execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_type,width,height:format=duration', '-of', 'json', path]).toString(),
  );
  const video = out.streams.find((s) => s.codec_type === 'video') ?? {};
  return { width: video.width ?? 0, height: video.height ?? 0, duration: Number(out.format?.duration ?? 0), audio: out.streams.some((s) => s.codec_type === 'audio') };
}

export const media = {
  image(path, w, h) {
    ffmpeg('-f', 'lavfi', '-i', `testsrc2=size=${w}x${h}:duration=1`, '-frames:v', '1', path);
    return path;
  },
  audio(path, seconds, freq = 440) {
    // Compressed names (.mp3) get a small mono stream, so long files stay small enough to drop.
    const small = path.endsWith('.mp3') ? ['-ac', '1', '-b:a', '32k'] : ['-ac', '2'];
    ffmpeg('-f', 'lavfi', '-i', `sine=frequency=${freq}:duration=${seconds}`, ...small, path);
    return path;
  },
  video(path, w, h, seconds) {
    ffmpeg(
      '-f', 'lavfi', '-i', `testsrc2=size=${w}x${h}:rate=25:duration=${seconds}`,
      '-f', 'lavfi', '-i', `sine=frequency=220:duration=${seconds}`,
      '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', path,
    );
    return path;
  },
};

/**
 * Drops real files on an element as a web drop: the page builds a DataTransfer
 * holding File objects with the files' bytes and dispatches the drag events.
 */
export async function webDrop(page, selector, paths) {
  const files = paths.map((p) => ({ name: basename(p), base64: readFileSync(p).toString('base64') }));
  const transfer = await page.evaluateHandle((list) => {
    const dt = new DataTransfer();
    for (const f of list) {
      const bytes = Uint8Array.from(atob(f.base64), (c) => c.charCodeAt(0));
      dt.items.add(new File([bytes], f.name));
    }
    return dt;
  }, files);
  for (const type of ['dragenter', 'dragover', 'drop']) await page.dispatchEvent(selector, type, { dataTransfer: transfer });
  await transfer.dispose();
}

/** Where screenshots go: $REELVANE_SCREENSHOTS, else e2e-screenshots beside the binary. */
export function screenshotDir() {
  const dir = process.env.REELVANE_SCREENSHOTS || join(dirname(process.env.REELVANE_BINARY ?? '.'), 'e2e-screenshots');
  mkdirSync(dir, { recursive: true });
  return dir;
}

export async function screenshot(page, name) {
  // Entrance animations are taken at their end state, not half-way in.
  await page.screenshot({ path: join(screenshotDir(), `${name}.png`), animations: 'disabled' });
}

/** A page that records uncaught errors; `errors` must stay empty. */
export async function openApp(browser, app, viewport = { width: 1280, height: 800 }, colorScheme = 'dark') {
  // The program's own look unless a test asks for the light one.
  const page = await browser.newPage({ viewport, colorScheme });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(app.url);
  await page.getByRole('tab', { name: 'Image + Audio' }).waitFor();
  return { page, errors };
}

// Under the test runner (each file in a process of its own) one Chromium
// serves the tests of a file, each test with a new context (cookies, storage,
// cache): a start of Chromium costs over a second of processor time.
// Elsewhere (the benchmarks) every call starts its own.
const shareBrowser = Boolean(process.env.NODE_TEST_CONTEXT);
let fileBrowser;
if (shareBrowser) (await import('node:test')).after(() => fileBrowser?.then((b) => b.close()));

/**
 * Runs `body({ page, dir })` against a fresh program and browser context, then checks
 * that the page raised no uncaught error; everything is stopped and removed
 * afterwards. `dialogAnswers` and `env` may be functions of the private folder `dir`.
 */
export async function withApp({ dialogAnswers = [], env = {}, viewport, binary, colorScheme } = {}, body) {
  const work = tempDir();
  const answers = typeof dialogAnswers === 'function' ? dialogAnswers(work.dir) : dialogAnswers;
  const app = await startReelvane({ dialogAnswers: answers, env: typeof env === 'function' ? env(work.dir) : env, binary });
  const browser = await (shareBrowser ? (fileBrowser ??= launchChromium()) : launchChromium());
  let page;
  try {
    const opened = await openApp(browser, app, viewport, colorScheme);
    page = opened.page;
    await body({ page, dir: work.dir });
    assert.deepEqual(opened.errors, [], 'no uncaught errors in the page');
  } finally {
    await (shareBrowser ? page?.context().close() : browser.close());
    await app.stop();
    work.remove();
  }
}
