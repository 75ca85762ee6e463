// The notices generator (packaging/legal/legal.mjs) against a small front-end
// fixture, the real program and Debian's FFmpeg, a small crate inventory with
// a static library made by ar, and the real C2PA library's crates: what it
// lists, what it refuses to leave unaccounted for, and that it is
// deterministic.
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

// A crate inventory (what `legal.mjs crates` writes) and a static library
// whose members name crates the way rustc does.
const MIT_TEXT = 'MIT License\n\nCopyright (c) the serde authors\n';
const APACHE_TEXT = 'Apache License\nVersion 2.0, January 2004\n';
function crateFixture(f, { members, crates }) {
  const inventory = {
    schema: 1, target: 'x86_64-unknown-linux-gnu',
    crates: crates ?? [
      { name: 'serde', version: '1.0.0', license: 'MIT OR Apache-2.0', authors: ['A'], checksum: 'ab', role: 'linked', libNames: ['serde'],
        texts: [{ file: 'LICENSE-APACHE', text: APACHE_TEXT }, { file: 'LICENSE-MIT', text: MIT_TEXT }] },
      { name: 'serde_json', version: '1.0.1', license: 'MIT OR Apache-2.0', authors: ['B'], checksum: 'cd', role: 'linked', libNames: ['serde_json'],
        texts: [{ file: 'LICENSE-APACHE', text: APACHE_TEXT }] },
      { name: 'alloc-stdlib', version: '0.2.4', license: 'BSD-3-Clause', authors: ['Daniel Reiter Horn <danielrh@dropbox.com>'], checksum: 'ef',
        role: 'linked', libNames: ['alloc_stdlib'], texts: [] },
      { name: 'serde_derive', version: '1.0.0', license: 'MIT OR Apache-2.0', authors: [], checksum: '01', role: 'build', libNames: ['serde_derive'],
        texts: [{ file: 'LICENSE-MIT', text: 'MIT License\n\nCopyright (c) the derive authors\n' }] },
    ],
    rust: { version: 'rustc 1.95.0 (fixture)', crates: ['std-00000000000000aa', 'core-00000000000000bb'], objects: ['45c91108d938afe8-absvdi2.o'],
      notice: 'Copyright notices for The Rust Standard Library\n' },
  };
  const file = path.join(f.dir, 'crates.json');
  write(file, JSON.stringify(inventory));
  const objs = path.join(f.dir, 'objs');
  fs.mkdirSync(objs, { recursive: true });
  const names = members ?? ['serde-0123456789abcdef.serde.x-cgu.0.rcgu.o', 'serde_json-0123456789abcdef.serde_json.y-cgu.0.rcgu.o',
    'alloc_stdlib-0123456789abcdef.alloc_stdlib.z-cgu.0.rcgu.o', 'std-00000000000000aa.std.q-cgu.0.rcgu.o',
    'core-00000000000000bb.core.r-cgu.0.rcgu.o', '45c91108d938afe8-absvdi2.o'];
  for (const n of names) write(path.join(objs, n), n);
  const lib = path.join(f.dir, 'libfixture.a');
  execFileSync('ar', ['rcD', lib, ...names], { cwd: objs });
  return ['--crates', file, '--staticlib', lib];
}

test('every crate of the static library is listed with its licence texts, or the standard text of its licence; the check holds them to that library', () => {
  const f = fixture();
  const args = crateFixture(f, {});
  const { notices, catalog } = generate(f, args);
  assert.doesNotMatch(notices, /UNRESOLVED:/);
  assert.equal(catalog.releaseReady, true);
  const ids = catalog.components.map((c) => c.id);
  for (const id of ['crate:serde@1.0.0', 'crate:serde_json@1.0.1', 'crate:alloc-stdlib@0.2.4', 'crate:serde_derive@1.0.0', 'rust:std@1.95.0'])
    assert.ok(ids.includes(id), `${id} is listed`);
  // BSD only, no licence file: the standard BSD-3-Clause text with its authors.
  const bsd = fs.readFileSync(path.resolve(here, '../../packaging/legal/licenses/BSD-3-Clause.txt'), 'utf8');
  assert.match(bsd, /^Copyright \(c\) <year> <owner>\.\n\nRedistribution and use in source and binary forms/);
  assert.match(notices, new RegExp(
    '=== alloc-stdlib 0\\.2\\.4 \\[crates\\] ===\nLicense: BSD-3-Clause\nSource: the Rust crate alloc-stdlib 0\\.2\\.4, compiled into the program \\(C2PA library\\)\n' +
    'Obligation \\(notice\\): the crate ships no licence file; the standard text of BSD-3-Clause follows, copyright Daniel Reiter Horn <danielrh@dropbox\\.com>\n' +
    `--- licenses/BSD-3-Clause\\.txt \\(license\\) sha256:${sha256(bsd)} ---\nCopyright \\(c\\) <year> <owner>\\.`));
  assert.match(notices, /=== serde_derive 1\.0\.0 \[crates\] ===\nLicense: MIT OR Apache-2\.0\nSource: the Rust crate serde_derive 1\.0\.0, run while building the program/);
  // A text two crates share is written once; the second names the first.
  assert.equal(notices.split(APACHE_TEXT.trim()).length - 1, 1);
  assert.match(notices, new RegExp(`--- crate/serde_json-1\\.0\\.1/LICENSE-APACHE \\(license\\) sha256:${sha256(APACHE_TEXT)} ---\n\\(the same text as under serde 1\\.0\\.0 above\\)`));
  assert.match(notices, /=== Rust standard library 1\.95\.0 \[rust\] ===\nLicense: MIT OR Apache-2\.0\n[^]*Copyright notices for The Rust Standard Library/);
  assert.equal(catalog.profile.staticlib.name, 'libfixture.a');
  assert.deepEqual(catalog.profile.staticlib.crates, ['alloc_stdlib', 'serde', 'serde_json']);

  // The check takes these notices for this library only.
  const lib = args[3];
  const withLib = () => spawnSync('node', [legal, 'check', '--catalog', path.join(f.out, 'catalog.json'), '--program', program,
    '--ffmpeg', ffmpeg, '--ffprobe', ffprobe, '--staticlib', lib], { encoding: 'utf8' });
  let c = withLib();
  assert.equal(c.status, 0, c.stdout + c.stderr);
  fs.appendFileSync(lib, '\n');
  c = withLib();
  assert.equal(c.status, 1);
  assert.equal(c.stdout.trim(), 'UNRESOLVED: the notices were made for another libfixture.a');
});

test('a crate or object of the static library that the inventory lacks is UNRESOLVED', () => {
  const f = fixture();
  const args = crateFixture(f, {
    members: ['serde-0123456789abcdef.serde.x-cgu.0.rcgu.o', 'zip-0123456789abcdef.zip.x-cgu.0.rcgu.o', 'stray.o',
      'std-00000000000000cc.std.q-cgu.0.rcgu.o'],
    crates: [
      { name: 'serde', version: '1.0.0', license: 'MIT', authors: [], checksum: '', role: 'linked', libNames: ['serde'], texts: [] },
      { name: 'odd', version: '0.1.0', license: 'MPL-2.0', authors: [], checksum: '', role: 'linked', libNames: ['odd'], texts: [] },
    ],
  });
  const { notices, catalog } = generate(f, args);
  const unresolved = notices.split('\n').filter((l) => l.startsWith('UNRESOLVED: ')).sort();
  assert.deepEqual(unresolved, [
    'UNRESOLVED: crate std in libfixture.a is not in the notices',
    'UNRESOLVED: crate zip in libfixture.a is not in the notices',
    'UNRESOLVED: crate:odd@0.1.0: ships no licence file and no standard text of MPL-2.0 is kept',
    'UNRESOLVED: object stray.o in libfixture.a comes from no known crate',
  ]);
  assert.equal(catalog.releaseReady, false);
  const c = check(f);
  assert.equal(c.status, 1);
  assert.match(c.stdout, /^UNRESOLVED: crate zip in libfixture\.a is not in the notices$/m);
});

// The real C2PA library and its inventory (cmake/Credentials.cmake): every
// crate whose code it holds is listed, and the crates without a licence file
// get a standard text.
test('the C2PA library: every crate in it is in the notices', () => {
  assert.ok(process.env.REELVANE_C2PA_CRATES && process.env.REELVANE_C2PA_LIBRARY, 'run me through ctest (the library and its inventory)');
  const f = fixture();
  const { notices, catalog } = generate(f, ['--crates', process.env.REELVANE_C2PA_CRATES, '--staticlib', process.env.REELVANE_C2PA_LIBRARY]);
  assert.deepEqual(notices.split('\n').filter((l) => l.startsWith('UNRESOLVED: ')), []);
  const byName = (n) => catalog.components.filter((c) => c.ecosystem === 'crates' && c.name === n);
  const inLib = execFileSync('ar', ['t', process.env.REELVANE_C2PA_LIBRARY], { encoding: 'utf8' });
  for (const crate of ['c2pa', 'c2pa_c', 'sha2', 'openssl', 'alloc_stdlib']) assert.match(inLib, new RegExp(`^${crate}-[0-9a-f]{16}\\.`, 'm'));
  assert.ok(catalog.profile.staticlib.crates.length > 150, `${catalog.profile.staticlib.crates.length} crates in the library`);
  const [stdlib] = byName('alloc-stdlib');
  assert.equal(stdlib.license, 'BSD-3-Clause');
  assert.deepEqual(stdlib.documents.map((d) => d.path), ['licenses/BSD-3-Clause.txt']);
  const [c2pa] = byName('c2pa');
  assert.deepEqual(c2pa.documents.map((d) => d.path), ['licenses/MIT.txt', 'licenses/Apache-2.0.txt']);
  assert.ok(catalog.components.some((c) => c.id.startsWith('rust:std@')));
  for (const c of catalog.components) assert.ok(c.documents.length > 0, `${c.id} has a licence text`);
});
