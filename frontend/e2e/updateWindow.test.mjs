// The "Updates" menu and its dialogs in the real GTK window under Xvfb: the
// update testbed against a loopback HTTPS feed, driven with xdotool, each
// step grabbed to a screenshot. "Check for Updates..." answers "You're up to
// date." while the feed offers the running version; once it offers a newer
// one the question dialog appears, and "Install update" opens the small
// progress window (440 x 220) while the signed package downloads; without the
// helper that ends in "Update failed", and with the server gone the check
// ends in "Update check failed".
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { privateEnv, screenshotDir, tempDir } from './support.mjs';
import { buildDir, startUpdateServer } from './updateFeed.mjs';

const W = 1280;
const H = 800;
const MiB = 1048576;
const testbed = join(buildDir(), 'reelvane-update-testbed');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Waits (bounded) until fn returns a truthy value; returns it. */
async function until(what, fn, timeoutMs = 30000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

/** Starts the testbed's GTK window in its own Xvfb; returns helpers that act on that display. */
async function startWindow(dir, env) {
  const home = join(dir, 'home');
  mkdirSync(join(home, 'run'), { recursive: true, mode: 0o700 });
  const displayFile = join(dir, 'display');
  const script = join(dir, 'inside.sh');
  writeFileSync(
    script,
    `#!/bin/sh
# Inside Xvfb: tell the test which display this is, then run the program until it ends.
echo "$DISPLAY $XAUTHORITY" >"${displayFile}.tmp" && mv "${displayFile}.tmp" "${displayFile}"
exec "${testbed}" >"$HOME/stdout" 2>&1
`,
    { mode: 0o755 },
  );
  const child = spawn('xvfb-run', ['-a', '-s', `-screen 0 ${W}x${H}x24`, 'dbus-run-session', '--', script], {
    env: {
      ...process.env,
      ...env,
      ...privateEnv(home),
      // WebKit's sandbox needs user namespaces, which containers often lack.
      WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS: '1',
      WEBKIT_DISABLE_COMPOSITING_MODE: '1',
      LIBGL_ALWAYS_SOFTWARE: '1',
    },
    detached: true, // its own process group, stopped as a whole
    stdio: ['ignore', 'inherit', 'inherit'],
  });
  const killer = setTimeout(() => stop(), 240000);
  function stop() {
    clearTimeout(killer);
    try {
      process.kill(-child.pid, 'SIGTERM');
    } catch {}
    setTimeout(() => {
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch {}
    }, 5000).unref();
  }
  const [display, xauthority] = (await until('the X display', () => existsSync(displayFile) && readFileSync(displayFile, 'utf8').trim())).split(' ');
  const xenv = { ...process.env, DISPLAY: display, XAUTHORITY: xauthority };
  const x = (cmd, ...args) => execFileSync(cmd, args, { env: xenv, stdio: ['ignore', 'pipe', 'pipe'] }).toString();
  const log = join(home, '.config', 'reelvane', 'reelvane.log');
  return {
    log: () => (existsSync(log) ? readFileSync(log, 'utf8') : ''),
    /** Mapped windows with that title: [{ id, x, y, width, height }] (GTK's 10 x 10 leader windows left out). */
    windows(title) {
      const out = x('xwininfo', '-root', '-tree');
      const found = [];
      const re = /^\s+(0x[0-9a-f]+) "([^"]*)": \([^)]*\)\s+(\d+)x(\d+)\+(-?\d+)\+(-?\d+)\s+\+(-?\d+)\+(-?\d+)/gm;
      // A window that closes between the two questions is not there.
      const viewable = (id) => {
        try {
          return /Map State: IsViewable/.test(x('xwininfo', '-id', id));
        } catch {
          return false;
        }
      };
      for (const m of out.matchAll(re))
        if (m[2] === title && Number(m[3]) > 10 && Number(m[4]) > 10 && viewable(m[1]))
          found.push({ id: m[1], width: Number(m[3]), height: Number(m[4]), x: Number(m[7]), y: Number(m[8]) });
      return found;
    },
    click(px, py) {
      x('xdotool', 'mousemove', String(px), String(py), 'click', '1');
    },
    shot(name) {
      const path = join(screenshotDir(), `${name}.png`);
      x('ffmpeg', '-v', 'error', '-y', '-f', 'x11grab', '-video_size', `${W}x${H}`, '-i', display, '-frames:v', '1', path);
      return path;
    },
    stop,
  };
}

test('Updates > Check for Updates... in the GTK window: up to date, then the update dialog and the progress window', async () => {
  if (!existsSync(testbed)) assert.fail(`${testbed} is missing: build the target reelvane-update-testbed`);
  const work = tempDir('rv-e2e-update-window-');
  // Slow enough that the progress window stays up for its screenshot.
  const server = await startUpdateServer(work.dir, { chunk: 128 * 1024, pauseMs: 60 });
  let win;
  try {
    const current = join(work.dir, 'reelvane-9.8.7-linux-amd64.tar.gz');
    writeFileSync(current, randomBytes(MiB));
    server.publish('9.8.7', 'the running version', [current]);
    win = await startWindow(work.dir, {
      REELVANE_TESTBED_VERSION: '9.8.7',
      REELVANE_TESTBED_FEED_URL: server.base,
      REELVANE_TESTBED_PUBLIC_KEY: server.publicKey,
      REELVANE_TESTBED_FORMAT: 'portable',
      CURL_CA_BUNDLE: server.caFile,
      XDG_DATA_HOME: join(work.dir, 'data'),
    });
    await until('the window runtime', () => win.log().includes('Window runtime ready'), 60000);
    const [main] = await until('the main window', () => win.windows('Reelvane').length === 1 && win.windows('Reelvane'));
    // The silent check at start finds nothing newer and shows nothing.
    await until('the background check', () => server.requests.length > 0);
    await sleep(1000);
    assert.equal(win.windows('Reelvane').length, 1, 'no dialog after a silent check without an update');

    // The menu bar's only menu, then its only item: the pop-up (a short
    // window that GTK names after the program) just below the menu bar.
    const isPopup = (w) => w.id !== main.id && w.height < 60;
    const openMenu = async () => {
      win.click(main.x + 30, main.y + 12);
      const popup = await until('the Updates menu', () => win.windows('Reelvane').find(isPopup), 10000);
      win.click(popup.x + 40, popup.y + Math.floor(popup.height / 2));
      await until('the menu to close', () => !win.windows('Reelvane').some(isPopup), 10000);
    };
    const requestsBefore = server.requests.length;
    await openMenu();
    const upToDate = await until('the "You\'re up to date." dialog', () => win.windows('Reelvane').find((w) => w.id !== main.id && !isPopup(w)));
    assert.ok(server.requests.length > requestsBefore, 'the menu entry checked the feed');
    await sleep(500);
    win.shot('update-menu-up-to-date');
    // Its only button, OK, bottom right. A click that comes before the
    // dialog takes input on a busy machine is lost: then it is clicked
    // again where the dialog now is, a few times at the most.
    let dialog = upToDate;
    for (let attempt = 1; ; attempt++) {
      win.click(dialog.x + dialog.width - 40, dialog.y + dialog.height - 25);
      try {
        await until('the dialog to close', () => win.windows('Reelvane').length === 1, 8000);
        break;
      } catch (e) {
        dialog = win.windows('Reelvane').find((w) => w.id !== main.id && !isPopup(w));
        if (attempt === 4 || !dialog) throw e;
      }
    }

    // Now the feed offers a newer version.
    const pkg = join(work.dir, 'reelvane-9.9.0-linux-amd64.tar.gz');
    writeFileSync(pkg, randomBytes(16 * MiB));
    server.publish('9.9.0', '<b>Faster</b> exports', [pkg]);
    await openMenu();
    const [question] = await until('the "Update Reelvane" dialog', () => win.windows('Update Reelvane').length === 1 && win.windows('Update Reelvane'));
    await sleep(500);
    win.shot('update-menu-available');
    // "Install update", the right-hand button.
    win.click(question.x + question.width - 60, question.y + question.height - 25);
    const [progress] = await until('the "Updating Reelvane" window', () => win.windows('Updating Reelvane').length === 1 && win.windows('Updating Reelvane'));
    assert.deepEqual([progress.width, progress.height], [440, 220], 'the progress window is 440 x 220');
    await sleep(1500);
    win.shot('update-progress-window');
    assert.ok(server.requests.includes('/dl/9.9.0/reelvane-9.9.0-linux-amd64.tar.gz'), 'the package is downloading');

    // The helper refuses the package (random bytes, not an archive): the progress window closes and says why.
    await until('the "Update failed" dialog', () => win.windows('Update failed').length === 1, 90000);
    assert.equal(win.windows('Updating Reelvane').length, 0, 'the progress window closed');
    await sleep(500);
    win.shot('update-menu-install-failed');
    assert.match(win.log(), /\[Updater\] helper reported error: unsafe portable archive: /);
    assert.match(win.log(), /\[Updater\] install: unsafe portable archive: /);
    const [failed] = win.windows('Update failed');
    win.click(failed.x + failed.width - 40, failed.y + failed.height - 25);
    await until('the failure dialog to close', () => win.windows('Update failed').length === 0, 10000);

    // With the server gone the interactive check says so in its own dialog.
    await server.close();
    await openMenu();
    await until('the "Update check failed" dialog', () => win.windows('Update check failed').length === 1, 30000);
    await sleep(500);
    win.shot('update-menu-check-failed');
    assert.match(win.log(), /\[Updater\] check: /);
  } finally {
    win?.stop();
    await server.close();
    work.remove();
  }
});
