// The notices generator (packaging/legal/legal.mjs) against a small front-end
// fixture, the real program and Debian's FFmpeg: what it lists, what it
// refuses to leave unaccounted for, and that it is deterministic.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import test from 'node:test';

const here = path.dirname(new URL(import.meta.url).pathname);
const legal = path.resolve(here, '../../packaging/legal/legal.mjs');
const program = process.env.REELVANE_BINARY;
const which = (name) => execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim();
const ffmpeg = fs.realpathSync(which('ffmpeg'));
const ffprobe = fs.realpathSync(which('ffprobe'));
const sha256 = (b) => createHash('sha256').update(b).digest('hex');

function write(file, text) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text);
}

// A front end with one licensed package that ships a font, optionally one
// package without a licence text, and a dev-only package that must not count.
const made = [];
process.on('exit', () => { for (const d of made) fs.rmSync(d, { recursive: true, force: true }); });

function fixture({ unlicensed = false, strayFont = false } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'rv-legal-'));
  made.push(dir);
  const fe = path.join(dir, 'frontend');
  const packages = {
    '': { name: 'fixture', version: '1.0.0' },
    'node_modules/good': { version: '1.0.0', license: 'MIT', integrity: 'sha512-good' },
    'node_modules/devonly': { version: '3.0.0', dev: true },
  };
  write(path.join(fe, 'node_modules/good/package.json'), JSON.stringify({ name: 'good', version: '1.0.0', license: 'MIT' }));
  write(path.join(fe, 'node_modules/good/LICENSE'), 'MIT License\n\nCopyright good authors\n');
  write(path.join(fe, 'node_modules/good/files/face.woff2'), 'FONT-A');
  write(path.join(fe, 'node_modules/devonly/package.json'), JSON.stringify({ name: 'devonly', version: '3.0.0' }));
  if (unlicensed) {
    packages['node_modules/nolicense'] = { version: '2.0.0', license: 'ISC' };
    write(path.join(fe, 'node_modules/nolicense/package.json'), JSON.stringify({ name: 'nolicense', version: '2.0.0', license: 'ISC' }));
  }
  write(path.join(fe, 'package-lock.json'), JSON.stringify({ lockfileVersion: 3, packages }));
  write(path.join(fe, 'dist/index.html'), '<!doctype html>');
  write(path.join(fe, 'dist/assets/face-abc123.woff2'), 'FONT-A');
  if (strayFont) write(path.join(fe, 'dist/assets/stray.woff2'), 'FONT-B');
  return { dir, fe, out: path.join(dir, 'legal') };
}

function generate(f, extra = []) {
  const r = spawnSync('node', [legal, 'generate', '--out', f.out, '--frontend', f.fe, '--dist', path.join(f.fe, 'dist'),
    '--program', program, '--ffmpeg', ffmpeg, '--ffprobe', ffprobe, '--version', '9.8.7', '--root', f.dir, ...extra],
  { encoding: 'utf8', env: { ...process.env, REELVANE_REVISION: 'rev-fixture' } });
  assert.equal(r.status, 0, r.stderr);
  const read = (n) => fs.readFileSync(path.join(f.out, n), 'utf8');
  return { notices: read('THIRD_PARTY_NOTICES.txt'), catalog: JSON.parse(read('catalog.json')), read };
}

function check(f) {
  return spawnSync('node', [legal, 'check', '--catalog', path.join(f.out, 'catalog.json'), '--program', program,
    '--ffmpeg', ffmpeg, '--ffprobe', ffprobe], { encoding: 'utf8' });
}

test('a complete inventory: five files, the layout of the notices, ready for release', () => {
  const f = fixture();
  const { notices, catalog, read } = generate(f);
  assert.deepEqual(fs.readdirSync(f.out).sort(),
    ['THIRD_PARTY_NOTICES.txt', 'catalog.json', 'delivery.json', 'index.html', 'notice-coverage.json']);

  const head = notices.split('\n').slice(0, 6);
  assert.equal(head[1], 'Generator: reelvane-legal 1');
  assert.equal(head[2], 'Product: Reelvane 9.8.7 (profile linux-amd64)');
  assert.equal(head[3], 'Revision: rev-fixture');
  assert.equal(head[4], `Manifest SHA-256: ${catalog.manifestSha256}`);
  assert.equal(head[5], 'Release ready: yes');
  assert.doesNotMatch(notices, /UNRESOLVED:/);

  const licence = 'MIT License\n\nCopyright good authors\n';
  assert.match(notices, new RegExp(
    `=== good 1\\.0\\.0 \\[npm\\] ===\nLicense: MIT\n[^]*?--- frontend/node_modules/good/LICENSE \\(license\\) sha256:${sha256(licence)} ---\nMIT License`));
  assert.doesNotMatch(notices, /devonly/, 'dev packages are not in the production bundle');

  // The stack the program links, FFmpeg with its GPL source, the C run time.
  const ids = catalog.components.map((c) => c.id);
  for (const name of ['libgtk-3-0', 'libwebkit2gtk-4.1-0', 'libstdc++6', 'libc6', 'ffmpeg', 'libavcodec59']) {
    assert.ok(ids.some((id) => id.startsWith(`deb:${name}@`)), `${name} is listed`);
  }
  const ff = catalog.components.find((c) => c.id.startsWith('deb:ffmpeg@'));
  assert.match(ff.license, /^GPL-/);
  assert.equal(ff.profiles.deb, 'dependency');
  assert.equal(ff.profiles.portable, 'bundled');
  assert.ok(ff.obligations.some((o) => o.kind === 'source' && /Debian's source package ffmpeg version \S+/.test(o.detail)));
  assert.equal(catalog.components.find((c) => c.id.startsWith('deb:libgtk-3-0@')).profiles.portable, 'linked');
  assert.deepEqual(catalog.profile.fonts, [{ path: 'assets/face-abc123.woff2', sha256: sha256('FONT-A'), component: 'npm:good@1.0.0' }]);
  assert.equal(catalog.releaseReady, true);

  const delivery = JSON.parse(read('delivery.json'));
  for (const d of delivery.delivered) assert.equal(d.sha256, sha256(read(d.path)), d.path);
  assert.ok(delivery.inputs.some((i) => i.path === 'frontend/package-lock.json'));
  assert.equal(JSON.parse(read('notice-coverage.json')).status, 'complete');
  assert.match(read('index.html'), /<details id="npm:good@1\.0\.0"><summary>good 1\.0\.0 \[npm\] — MIT<\/summary>/);

  const c = check(f);
  assert.equal(c.status, 0, c.stdout + c.stderr);
});

test('gaps become UNRESOLVED lines and stop the release', () => {
  const f = fixture({ unlicensed: true, strayFont: true });
  const orphan = path.join(f.dir, 'not-from-a-package.h');
  write(orphan, '// no package owns this\n');
  const { notices, catalog, read } = generate(f, ['--embedded', orphan]);
  const unresolved = notices.split('\n').filter((l) => l.startsWith('UNRESOLVED: '));
  assert.deepEqual(unresolved.sort(), [
    `UNRESOLVED: ${orphan} belongs to no Debian package, so its licence is unknown`,
    'UNRESOLVED: font assets/stray.woff2 in the front end comes from no known component',
    'UNRESOLVED: npm:nolicense@2.0.0: no licence text in its package',
  ]);
  assert.match(notices, /^Release ready: no$/m);
  assert.equal(catalog.releaseReady, false);
  const coverage = JSON.parse(read('notice-coverage.json'));
  assert.equal(coverage.status, 'incomplete');
  assert.equal(coverage.releaseBlockers.length, 3);

  const c = check(f);
  assert.equal(c.status, 1);
  assert.equal(c.stdout.trim().split('\n').length, 3);
  assert.match(c.stdout, /^UNRESOLVED: npm:nolicense@2\.0\.0: no licence text in its package$/m);
});

test('a catalog that does not cover a bundled library fails the check', () => {
  const f = fixture();
  generate(f);
  const file = path.join(f.out, 'catalog.json');
  const catalog = JSON.parse(fs.readFileSync(file, 'utf8'));
  const dropped = catalog.profile.bundled.find((s) => s.startsWith('libx264'));
  assert.ok(dropped, 'libx264 is bundled');
  catalog.profile.bundled = catalog.profile.bundled.filter((s) => s !== dropped);
  fs.writeFileSync(file, JSON.stringify(catalog));
  const c = check(f);
  assert.equal(c.status, 1);
  assert.equal(c.stdout.trim(), `UNRESOLVED: bundled library ${dropped} is not covered by the notices`);
});

test('the same inputs give the same bytes', () => {
  const f = fixture();
  const names = ['THIRD_PARTY_NOTICES.txt', 'catalog.json', 'delivery.json', 'index.html', 'notice-coverage.json'];
  const { read } = generate(f);
  const first = names.map(read);
  generate(f);
  names.forEach((n, i) => assert.ok(read(n) === first[i], `${n} changed between two runs`));
});
