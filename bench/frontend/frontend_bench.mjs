// Front-end benchmarks, each against a floor measured in the same run:
//  1. the production bundle's gzip size against a bare Vite + React page with
//     one button, built here with the same Vite;
//  2. navigation to the first screen interactive in headless Chromium (the
//     Image + Audio drop zones present and enabled) against the bare page's
//     button, both served by the same loopback static server, alternating;
//  3. a trimmer drag over a 10-minute file: the time to redraw the timeline
//     at device pixel ratio 2 per drag step (the bars drawn once, as the
//     component keeps them), against clearing and filling the
//     same canvas once (the least a frame can cost). Goal: under 4 ms.
// Usage: node bench/frontend/frontend_bench.mjs [pairs]   (after scripts/build)
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { dirname, extname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { gzipSync } from 'node:zlib';

const here = dirname(fileURLToPath(import.meta.url));
const frontend = resolve(here, '../../frontend');
const require = createRequire(join(frontend, 'package.json'));
const vite = await import(pathToFileURL(require.resolve('vite')).href);
const react = (await import(pathToFileURL(require.resolve('@vitejs/plugin-react')).href)).default;
const playwright = await import(pathToFileURL(require.resolve('playwright-core')).href);
const chromium = playwright.chromium ?? playwright.default.chromium;
const { chromiumPath } = await import(pathToFileURL(join(frontend, 'e2e/support.mjs')).href);
const pairs = Number(process.argv[2] ?? 11);

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const work = join(frontend, '.bench');
rmSync(work, { recursive: true, force: true });
mkdirSync(work, { recursive: true });

async function buildPage(name, files) {
  const root = join(work, name);
  mkdirSync(root, { recursive: true });
  for (const [file, text] of Object.entries(files)) writeFileSync(join(root, file), text);
  await vite.build({ root, logLevel: 'silent', plugins: [react()], build: { outDir: join(root, 'dist'), emptyOutDir: true } });
  return join(root, 'dist');
}

function gzipOfCode(dist) {
  let total = 0;
  const walk = (dir) => {
    for (const f of readdirSync(dir)) {
      const p = join(dir, f);
      if (statSync(p).isDirectory()) walk(p);
      else if (/\.(js|css|html)$/.test(f)) total += gzipSync(readFileSync(p), { level: 9 }).length;
    }
  };
  walk(dist);
  return total;
}

function serve(dist) {
  const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.woff2': 'font/woff2', '.png': 'image/png' };
  const server = createServer((req, res) => {
    const path = new URL(req.url, 'http://x').pathname;
    const file = join(dist, path === '/' ? 'index.html' : path);
    try {
      const body = readFileSync(file);
      res.writeHead(200, { 'Content-Type': types[extname(file)] ?? 'application/octet-stream', 'Cache-Control': 'no-store' });
      res.end(body);
    } catch {
      // The bridge is absent here: calls fail, as they may, and the screen still comes up.
      res.writeHead(404);
      res.end();
    }
  });
  return new Promise((r) => server.listen(0, '127.0.0.1', () => r({ server, url: `http://127.0.0.1:${server.address().port}/` })));
}

const bare = await buildPage('bare', {
  'index.html': '<!doctype html><html><body><div id="root"></div><script type="module" src="/main.jsx"></script></body></html>',
  'main.jsx':
    "import { createRoot } from 'react-dom/client';\ncreateRoot(document.getElementById('root')).render(<button onClick={() => {}}>Go</button>);\n",
});
const appDist = join(frontend, 'dist');
const appBytes = gzipOfCode(appDist);
const bareBytes = gzipOfCode(bare);
console.log(`bundle (gzip, js+css+html): app ${(appBytes / 1024).toFixed(1)} KiB, bare React ${(bareBytes / 1024).toFixed(1)} KiB, ratio ${(appBytes / bareBytes).toFixed(2)}`);

const browser = await chromium.launch({ executablePath: chromiumPath(), args: ['--disable-gpu', '--no-first-run', '--disable-background-networking'] });
try {
  const appServer = await serve(appDist);
  const bareServer = await serve(bare);
  async function timeToInteractive(url, ready) {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    await page.goto(url, { waitUntil: 'commit' });
    await page.waitForFunction(ready, null, { polling: 'raf' });
    const ms = await page.evaluate(() => performance.now());
    await page.close();
    return ms;
  }
  const appReady = () => {
    const b = document.querySelector('button[aria-label="Select Image"]');
    return b && !b.disabled;
  };
  const bareReady = () => !!document.querySelector('button');
  const ratios = [];
  const appTimes = [];
  const bareTimes = [];
  for (let i = 0; i < pairs; i++) {
    const a = await timeToInteractive(appServer.url, appReady);
    const b = await timeToInteractive(bareServer.url, bareReady);
    appTimes.push(a);
    bareTimes.push(b);
    ratios.push(a / b);
  }
  console.log(
    `navigation to first screen interactive: app ${median(appTimes).toFixed(1)} ms, bare React ${median(bareTimes).toFixed(1)} ms, median pair ratio ${median(ratios).toFixed(2)} (${pairs} pairs)`,
  );
  appServer.server.close();
  bareServer.server.close();

  // The trimmer: the real drawing code in the browser at device pixel ratio 2.
  const timelineDist = await buildPage('timeline', {
    'index.html': '<!doctype html><html><body style="margin:0"><canvas id="c" style="width:1200px;height:60px"></canvas><script type="module" src="/main.ts"></script></body></html>',
    'main.ts': `import { drawTimeline, TimelineBars } from '${join(frontend, 'src/features/editor/timeline.ts')}';
      (window as any).runBench = (steps: number) => {
        const canvas = document.getElementById('c') as HTMLCanvasElement;
        const dpr = window.devicePixelRatio;
        canvas.width = 1200 * dpr; canvas.height = 60 * dpr;
        const ctx = canvas.getContext('2d')!;
        const peaks = Array.from({ length: 800 }, (_, i) => Math.abs(Math.sin(i / 7)) * 0.9 + 0.05);
        const duration = 600;
        const bars = new TimelineBars();
        const draw: number[] = [];
        const floor: number[] = [];
        for (let k = 0; k < steps; k++) {
          const start = (k / steps) * 590;
          let t = performance.now();
          drawTimeline(ctx, { width: 1200, height: 60, dpr, peaks, duration, start, end: 600, position: start + 3, hover: start }, bars);
          ctx.getImageData(0, 0, 1, 1); // wait for the drawing to be done
          draw.push(performance.now() - t);
          t = performance.now();
          ctx.setTransform(1, 0, 0, 1, 0, 0);
          ctx.clearRect(0, 0, canvas.width, canvas.height);
          ctx.fillStyle = k % 2 ? '#263040' : '#546e8a';
          ctx.fillRect(0, 0, canvas.width, canvas.height);
          ctx.getImageData(0, 0, 1, 1);
          floor.push(performance.now() - t);
        }
        return { draw, floor, dpr };
      };`,
  });
  const tlServer = await serve(timelineDist);
  const page = await browser.newPage({ viewport: { width: 1280, height: 200 }, deviceScaleFactor: 2 });
  await page.goto(tlServer.url);
  await page.waitForFunction(() => typeof window.runBench === 'function');
  await page.evaluate(() => window.runBench(50)); // warm up
  const { draw, floor, dpr } = await page.evaluate(() => window.runBench(600));
  const sorted = [...draw].sort((a, b) => a - b);
  const p95 = sorted[Math.floor(sorted.length * 0.95)];
  console.log(
    `trimmer drag, 10-minute file, 800 peaks, 1200 px at dpr ${dpr}: median ${median(draw).toFixed(3)} ms, p95 ${p95.toFixed(3)} ms per redraw (goal < 4 ms); floor (clear + one fill) ${median(floor).toFixed(3)} ms; ratio ${(median(draw) / median(floor)).toFixed(2)}`,
  );
  await page.close();
  tlServer.server.close();
} finally {
  await browser.close();
  rmSync(work, { recursive: true, force: true });
}
