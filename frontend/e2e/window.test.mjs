// The real GTK window under Xvfb shows the editor with the same layout as
// Chromium renders it from `reelvane --headless`.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { compareStructure, grey } from './structure.mjs';
import { launchChromium, openApp, screenshotDir, privateEnv, startReelvane, tempDir } from './support.mjs';

// The window's default size; Xvfb's screen is made the same so the window fills it.
const W = 1100;
const H = 750;

/** Runs the GTK build in Xvfb with a private D-Bus session and grabs the screen once the page is ready. */
async function windowScreenshot(dir, shot) {
  const home = join(dir, 'home');
  mkdirSync(join(home, 'run'), { recursive: true, mode: 0o700 });
  const script = join(dir, 'grab.sh');
  writeFileSync(
    script,
    `#!/bin/sh
# Inside Xvfb: start the window, wait for its page, let the entrance animations settle, grab.
"$REELVANE_BINARY" >"$HOME/stdout" 2>&1 &
pid=$!
log="$XDG_CONFIG_HOME/reelvane/reelvane.log"
i=0
until grep -q "Window runtime ready" "$log" 2>/dev/null; do
  i=$((i + 1)); [ $i -gt 600 ] && { echo "no ready line" >&2; kill $pid; exit 1; }
  kill -0 $pid 2>/dev/null || { echo "the program ended" >&2; cat "$HOME/stdout" >&2; exit 1; }
  sleep 0.1
done
sleep 2
ffmpeg -v error -y -f x11grab -video_size ${W}x${H} -i "$DISPLAY" -frames:v 1 "$1"
status=$?
kill $pid
wait $pid 2>/dev/null
exit $status
`,
    { mode: 0o755 },
  );
  const env = {
    ...process.env,
    ...privateEnv(home),
    // WebKit's sandbox needs user namespaces, which containers often lack.
    WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS: '1',
    // The window follows the desktop's colour scheme; this one asks for dark,
    // the look Chromium is compared in.
    GTK_THEME: 'Adwaita:dark',
    WEBKIT_DISABLE_COMPOSITING_MODE: '1',
    LIBGL_ALWAYS_SOFTWARE: '1',
  };
  // Its own process group, so everything it started ends with it.
  const child = spawn('xvfb-run', ['-a', '-s', `-screen 0 ${W}x${H}x24`, 'dbus-run-session', '--', script, shot], {
    env,
    detached: true,
    stdio: ['ignore', 'inherit', 'inherit'],
  });
  const code = await new Promise((resolve) => {
    const timer = setTimeout(() => {
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch {}
    }, 120000);
    child.once('exit', (c) => {
      clearTimeout(timer);
      resolve(c);
    });
  });
  try {
    process.kill(-child.pid, 'SIGTERM');
  } catch {}
  assert.equal(code, 0, 'the window came up and was grabbed');
  assert.ok(existsSync(shot));
}

test('the GTK window shows the editor laid out as Chromium lays it out', async () => {
  const work = tempDir();
  try {
    const gtkShot = join(work.dir, 'gtk.png');
    await windowScreenshot(work.dir, gtkShot);

    const app = await startReelvane();
    const browser = await launchChromium();
    const chromeShot = join(work.dir, 'chromium.png');
    const settingsShot = join(work.dir, 'chromium-settings.png');
    try {
      const { page } = await openApp(browser, app, { width: W, height: H });
      await page.getByRole('button', { name: 'Select Image' }).waitFor();
      await page.waitForTimeout(1000);
      await page.screenshot({ path: chromeShot });
      await page.getByRole('tab', { name: 'Settings' }).click();
      await page.getByText('Check FFmpeg again').waitFor();
      await page.screenshot({ path: settingsShot });
    } finally {
      await browser.close();
      await app.stop();
    }
    copyFileSync(gtkShot, join(screenshotDir(), 'window-gtk.png'));
    copyFileSync(chromeShot, join(screenshotDir(), 'window-chromium.png'));

    const gtk = grey(gtkShot, W, H);
    const same = compareStructure(gtk, grey(chromeShot, W, H), W, H);
    const other = compareStructure(gtk, grey(settingsShot, W, H), W, H);
    console.log('structure, same screen:', JSON.stringify(same), 'another screen:', JSON.stringify(other));
    assert.ok(same.aToB.edges > 1000 && same.bToA.edges > 1000, 'both pictures show a laid-out screen');
    assert.ok(same.aToB.unmatched < 0.1 && same.bToA.unmatched < 0.1, `the layouts agree within 4 px: ${JSON.stringify(same)}`);
    // The measure tells screens apart: the Settings page does not pass for the editor.
    assert.ok(other.aToB.unmatched > 0.3 || other.bToA.unmatched > 0.3, `another screen differs: ${JSON.stringify(other)}`);
  } finally {
    work.remove();
  }
});
