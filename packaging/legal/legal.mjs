#!/usr/bin/env node
// The third-party notices of Reelvane, generated from what the build really
// uses, and the list of shared libraries the portable archive bundles.
//
//   node legal.mjs generate --out DIR --frontend DIR --dist DIR --program ELF
//        --ffmpeg ELF --ffprobe ELF [--embedded FILE]... [--crate NAME@VERSION=SPDX=FILE]...
//        --version V [--root DIR]
//     writes the five notices files into DIR: THIRD_PARTY_NOTICES.txt,
//     index.html, catalog.json, delivery.json, notice-coverage.json.
//   node legal.mjs bundle-libs --program ELF --ffmpeg ELF --ffprobe ELF
//     prints "soname<TAB>path" for every library the portable archive must
//     carry: what the program, ffmpeg and ffprobe load beyond the GTK 3 and
//     WebKitGTK 4.1 stack (and the C library under it) that the archive
//     relies on.
//   node legal.mjs check --catalog FILE --program ELF --ffmpeg ELF --ffprobe ELF
//     fails (exit 1, one "UNRESOLVED: ..." line each) when the catalog has
//     open obligations or does not cover every library bundle-libs lists.
//
// The inventory:
//   - every npm package the front end's production dependencies resolve to
//     (frontend/package-lock.json without dev packages), with the licence
//     files from its own folder;
//   - every font file in the built front end, matched by content to the npm
//     package or Debian package it came from;
//   - the Debian packages of the libraries the program links directly (its
//     ELF NEEDED entries), of files compiled into it (--embedded: template
//     fonts, header-only libraries), of ffmpeg and ffprobe and of every
//     library the portable archive bundles, each with its copyright file and
//     the exact source package that its source comes from.
// Anything that cannot be accounted for becomes an "UNRESOLVED:" line;
// scripts/package refuses to ship a build that has one.
//
// Output is deterministic: sorted components, no timestamps.

import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

const GENERATOR = { name: 'reelvane-legal', version: '1' };
const PROFILE = 'linux-amd64';
const FORMATS = ['deb', 'portable'];
// The stack the portable archive takes from the system (its README says so).
const BASE_SONAMES = ['libgtk-3.so.0', 'libwebkit2gtk-4.1.so.0'];
// Never bundled: the dynamic loader and the C library belong to the system.
const SYSTEM_SONAME = /^(ld-linux.*|linux-vdso\.so\.1|libc\.so\.6|libm\.so\.6|libpthread\.so\.0|libdl\.so\.2|librt\.so\.1|libresolv\.so\.2)$/;
const FONT_FILE = /\.(woff2?|ttf|otf)$/i;
const LICENSE_FILE = /^(licen[cs]e|copying|notice|copyright)([.-].*)?$/i;

// ---- small helpers ---------------------------------------------------------

function parseArgs(argv) {
  const out = { _: [] };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (!a.startsWith('--')) { out._.push(a); continue; }
    const key = a.slice(2);
    const value = argv[++i];
    if (value === undefined) throw new Error(`missing value for --${key}`);
    if (key === 'embedded' || key === 'crate') (out[key] ??= []).push(value);
    else out[key] = value;
  }
  return out;
}

function required(opts, ...keys) {
  for (const k of keys) if (!opts[k]) throw new Error(`--${k} is required`);
}

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
const run = (cmd, args) => execFileSync(cmd, args, { encoding: 'utf8', maxBuffer: 64 << 20, stdio: ['ignore', 'pipe', 'pipe'] });
const byKey = (k) => (a, b) => (a[k] < b[k] ? -1 : a[k] > b[k] ? 1 : 0);

// Inputs read while generating, for delivery.json.
const inputs = new Map();
function readInput(file, label = file) {
  const bytes = fs.readFileSync(file);
  inputs.set(label, sha256(bytes));
  return bytes;
}

// ---- shared libraries --------------------------------------------------------

// soname -> absolute path, for everything the ELF file loads (transitively).
function ldd(file) {
  const out = run('ldd', [file]);
  const libs = new Map();
  for (const line of out.split('\n')) {
    let m = line.match(/^\s*(\S+)\s+=>\s+(\S+)\s+\(/);
    if (m) { libs.set(m[1], m[2]); continue; }
    m = line.match(/^\s*(\S+)\s+=>\s+not found/);
    if (m) { libs.set(m[1], null); continue; }
    m = line.match(/^\s*(\/\S+)\s+\(/);
    if (m) libs.set(path.basename(m[1]), m[1]);
  }
  return libs;
}

function neededSonames(file) {
  const out = run('readelf', ['-d', '-W', file]);
  return [...out.matchAll(/\(NEEDED\)\s+Shared library: \[([^\]]+)\]/g)].map((m) => m[1]);
}

// What the portable archive bundles: every library of the three programs
// that the GTK/WebKitGTK stack does not already bring.
function bundleLibs({ program, ffmpeg, ffprobe }) {
  const programLibs = ldd(program);
  const base = new Set();
  for (const soname of BASE_SONAMES) {
    const p = programLibs.get(soname);
    if (!p) throw new Error(`the program does not link ${soname}`);
    base.add(soname);
    for (const dep of ldd(p).keys()) base.add(dep);
  }
  const all = new Map(programLibs);
  for (const exe of [ffmpeg, ffprobe]) for (const [k, v] of ldd(exe)) all.set(k, v);
  const bundle = [];
  const missing = [];
  for (const [soname, p] of all) {
    if (base.has(soname) || SYSTEM_SONAME.test(soname)) continue;
    if (!p) { missing.push(soname); continue; }
    bundle.push({ soname, path: p });
  }
  bundle.sort(byKey('soname'));
  return { bundle, missing: missing.sort(), programLibs };
}

// ---- Debian packages -----------------------------------------------------------

function pathVariants(p) {
  const v = new Set([p]);
  try { v.add(fs.realpathSync(p)); } catch { /* kept as given */ }
  for (const q of [...v]) {
    if (q.startsWith('/usr/lib/')) v.add(q.slice(4));
    else if (q.startsWith('/lib/') || q.startsWith('/lib64/')) v.add('/usr' + q);
    if (q.startsWith('/usr/bin/')) v.add(q.slice(4));
    else if (q.startsWith('/bin/')) v.add('/usr' + q);
  }
  return [...v];
}

// path -> Debian package name (without architecture), or nothing when no
// package owns the file.
function owningPackages(paths) {
  const variants = new Map();
  for (const p of paths) for (const v of pathVariants(p)) variants.set(v, p);
  let out = '';
  try {
    out = run('dpkg-query', ['-S', ...variants.keys()]);
  } catch (e) {
    out = e.stdout ?? ''; // some paths are unowned; the others are still listed
  }
  const owner = new Map();
  for (const line of out.split('\n')) {
    const m = line.match(/^([^:,\s]+)(?::[a-z0-9]+)?(?:, [^:]+)*: (\/.*)$/);
    if (!m) continue;
    const original = variants.get(m[2]);
    if (original && !owner.has(original)) owner.set(original, m[1]);
  }
  return owner;
}

function packageInfo(names) {
  const info = new Map();
  if (!names.length) return info;
  const out = run('dpkg-query', ['-W', '-f', '${Package}\t${Version}\t${source:Package}\t${source:Version}\t${Architecture}\n', ...names]);
  for (const line of out.trim().split('\n')) {
    const [name, version, srcName, srcVersion, arch] = line.split('\t');
    info.set(name, { name, version, srcName, srcVersion, arch });
  }
  return info;
}

// The licence expression of a machine-readable Debian copyright file: the
// "Files: *" paragraph's licence, else the first one named; NOASSERTION for
// free-form files (their text is included all the same).
function debianLicense(text) {
  const paragraphs = text.split(/\n\s*\n/);
  const licenseOf = (p) => p.match(/^License:[ \t]*(.+)$/m)?.[1].trim();
  const star = paragraphs.find((p) => /^Files:\s*\*\s*$/m.test(p));
  return (star && licenseOf(star)) || paragraphs.map(licenseOf).find(Boolean) || 'NOASSERTION';
}

// FFmpeg's licence follows its configuration: with --enable-gpl the whole
// build is under the GPL (version 3 with --enable-version3), which is what
// the notices must say about the shipped binaries and their libraries.
function ffmpegBuildLicense(ffmpeg) {
  const out = run(ffmpeg, ['-hide_banner', '-version']);
  if (/--enable-nonfree/.test(out)) return 'LicenseRef-FFmpeg-nonfree (not redistributable)';
  if (!/--enable-gpl/.test(out)) return null;
  return /--enable-version3/.test(out) ? 'GPL-3.0-or-later' : 'GPL-2.0-or-later';
}

// ---- npm packages ----------------------------------------------------------------

function npmPackages(frontendDir) {
  const lockPath = path.join(frontendDir, 'package-lock.json');
  const lock = JSON.parse(readInput(lockPath, 'frontend/package-lock.json').toString('utf8'));
  const found = [];
  for (const [key, entry] of Object.entries(lock.packages ?? {})) {
    if (!key || entry.dev || entry.devOptional || entry.link) continue;
    const dir = path.join(frontendDir, key);
    found.push({ key, dir, entry });
  }
  return found.sort(byKey('key'));
}

function licenseFiles(dir) {
  let names = [];
  try { names = fs.readdirSync(dir); } catch { return []; }
  return names.filter((n) => LICENSE_FILE.test(n) && fs.statSync(path.join(dir, n)).isFile()).sort();
}

function walkFiles(dir) {
  const out = [];
  const visit = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true }).sort((a, b) => (a.name < b.name ? -1 : 1))) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) visit(p);
      else if (e.isFile()) out.push(p);
    }
  };
  if (fs.existsSync(dir)) visit(dir);
  return out;
}

// ---- the inventory ---------------------------------------------------------------

function buildInventory(opts) {
  const issues = [];
  const unresolved = (text) => issues.push(text);
  const components = new Map(); // id -> component

  const addText = (component, file, kind, label) => {
    const bytes = readInput(file, label);
    component.texts.push({ path: label, kind, sha256: sha256(bytes), text: bytes.toString('utf8') });
  };

  // npm
  for (const { key, dir, entry } of npmPackages(opts.frontend)) {
    let pkg = {};
    try {
      pkg = JSON.parse(readInput(path.join(dir, 'package.json'), `frontend/${key}/package.json`).toString('utf8'));
    } catch {
      unresolved(`npm package ${key} is not installed — run npm ci in frontend/`);
      continue;
    }
    const name = pkg.name ?? key.replace(/^.*node_modules\//, '');
    const version = pkg.version ?? entry.version ?? '';
    const license = typeof pkg.license === 'string' ? pkg.license : entry.license ?? 'NOASSERTION';
    const c = {
      id: `npm:${name}@${version}`, name, version, ecosystem: 'npm',
      source: `npm package ${name}@${version}`, identity: entry.integrity ?? '',
      license, review: 'automatic', profiles: Object.fromEntries(FORMATS.map((f) => [f, 'embedded'])),
      obligations: [], texts: [], dir,
    };
    const files = licenseFiles(dir);
    for (const f of files) addText(c, path.join(dir, f), /notice/i.test(f) ? 'notice' : 'license', `frontend/${key}/${f}`);
    if (!files.length) unresolved(`${c.id}: no licence text in its package`);
    c.obligations.push({ kind: 'notice', status: files.length ? 'met' : 'open' });
    components.set(c.id, c);
  }

  // Debian packages, with the role each plays in each package format.
  const { bundle, missing, programLibs } = bundleLibs(opts);
  for (const soname of missing) unresolved(`library ${soname} was not found on this system`);
  const roles = new Map(); // path -> { deb, portable }
  const setRole = (p, deb, portable) => {
    const r = roles.get(p) ?? {};
    if (deb && !r.deb) r.deb = deb;
    if (portable && (!r.portable || portable === 'bundled')) r.portable = portable;
    roles.set(p, r);
  };
  for (const soname of neededSonames(opts.program)) {
    const p = programLibs.get(soname);
    if (p) setRole(p, 'linked', 'linked');
    else unresolved(`library ${soname} that the program links was not found`);
  }
  for (const f of opts.embedded ?? []) setRole(f, 'embedded', 'embedded');
  for (const exe of [opts.ffmpeg, opts.ffprobe]) setRole(exe, 'dependency', 'bundled');
  for (const { path: p } of bundle) setRole(p, null, 'bundled');
  for (const exe of [opts.ffmpeg, opts.ffprobe]) inputs.set(exe, sha256(fs.readFileSync(exe)));

  const ffmpegLicense = ffmpegBuildLicense(opts.ffmpeg);
  const owners = owningPackages([...roles.keys()]);
  const perPackage = new Map(); // name -> { deb, portable, files }
  for (const [p, r] of roles) {
    const name = owners.get(p);
    if (!name) { unresolved(`${p} belongs to no Debian package, so its licence is unknown`); continue; }
    const acc = perPackage.get(name) ?? { files: [] };
    acc.deb ??= r.deb;
    if (r.portable === 'bundled' || !acc.portable) acc.portable = r.portable;
    acc.files.push(p);
    perPackage.set(name, acc);
  }
  const info = packageInfo([...perPackage.keys()].sort());
  for (const [name, acc] of [...perPackage].sort()) {
    const i = info.get(name) ?? { version: '', srcName: name, srcVersion: '', arch: '' };
    const c = {
      id: `deb:${name}@${i.version}`, name, version: i.version, ecosystem: 'debian',
      source: `Debian source package ${i.srcName} ${i.srcVersion}`,
      identity: `${name}:${i.arch}=${i.version}`,
      license: 'NOASSERTION', review: 'automatic', profiles: {}, obligations: [], texts: [],
      files: acc.files.sort(),
    };
    for (const f of FORMATS) if (acc[f]) c.profiles[f] = acc[f];
    const copyright = `/usr/share/doc/${name}/copyright`;
    if (fs.existsSync(copyright)) {
      addText(c, copyright, 'copyright', copyright);
      c.license = debianLicense(c.texts[0].text);
      c.obligations.push({ kind: 'notice', status: 'met' });
    } else {
      unresolved(`${c.id}: no copyright file at ${copyright}`);
      c.obligations.push({ kind: 'notice', status: 'open' });
    }
    if (i.srcName === 'ffmpeg' && ffmpegLicense) {
      c.license = ffmpegLicense;
      if (ffmpegLicense.includes('nonfree')) unresolved(`${c.id}: FFmpeg is built with --enable-nonfree and may not be redistributed`);
    }
    if (c.profiles.portable === 'bundled') {
      // Shipped binaries: their complete source is Debian's source package of
      // exactly this version, which the notices name so it can be obtained.
      c.obligations.push({
        kind: 'source', status: 'met',
        detail: `the portable archive ships Debian's binaries of ${name} ${i.version}; their complete corresponding source is Debian's source package ${i.srcName} version ${i.srcVersion} (apt-get source ${i.srcName}=${i.srcVersion})`,
      });
    }
    components.set(c.id, c);
  }

  // Source compiled into the program from crates (--crate NAME@VERSION=SPDX=LICENCE-FILE):
  // whisper.cpp, from the whisper-rs-sys crate the build pins.
  for (const spec of opts.crate ?? []) {
    const m = /^([^@=]+)@([^=]+)=([^=]+)=(.+)$/.exec(spec);
    if (!m) { unresolved(`crate ${spec} is not NAME@VERSION=SPDX=FILE`); continue; }
    const [, name, version, license, file] = m;
    const c = {
      id: `crate:${name}@${version}`, name, version, ecosystem: 'crates',
      source: `the source shipped in the Rust crate ${name} ${version}, compiled into the program`, identity: `${name}@${version}`,
      license, review: 'automatic', profiles: Object.fromEntries(FORMATS.map((f) => [f, 'embedded'])),
      obligations: [], texts: [],
    };
    if (fs.existsSync(file)) {
      addText(c, file, 'license', `crate/${name}/${path.basename(file)}`);
      c.obligations.push({ kind: 'notice', status: 'met' });
    } else {
      unresolved(`${c.id}: no licence text at ${file}`);
      c.obligations.push({ kind: 'notice', status: 'open' });
    }
    components.set(c.id, c);
  }

  // Font files in the built front end must come from a component.
  const fontOwners = new Map(); // sha256 -> component id
  for (const c of components.values()) {
    const files = c.ecosystem === 'npm' ? walkFiles(c.dir).filter((f) => FONT_FILE.test(f)) : (c.files ?? []).filter((f) => FONT_FILE.test(f));
    for (const f of files) fontOwners.set(sha256(fs.readFileSync(f)), c.id);
  }
  const fonts = [];
  for (const f of walkFiles(opts.dist).filter((f) => FONT_FILE.test(f) && !f.includes(`${path.sep}legal${path.sep}`))) {
    const rel = path.relative(opts.dist, f);
    const digest = sha256(readInput(f, `frontend/dist/${rel}`));
    const owner = fontOwners.get(digest);
    fonts.push({ path: rel, sha256: digest, component: owner ?? null });
    if (!owner) unresolved(`font ${rel} in the front end comes from no known component`);
  }

  const list = [...components.values()].sort(byKey('id'));
  for (const c of list) { delete c.dir; }
  return { components: list, issues, bundle, fonts };
}

// ---- writers ----------------------------------------------------------------------

const escapeHtml = (s) => s.replace(/[&<>"']/g, (ch) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[ch]);

function renderNotices(header, components) {
  const lines = [
    'Reelvane third-party licenses and notices',
    `Generator: ${GENERATOR.name} ${GENERATOR.version}`,
    `Product: ${header.product} ${header.version} (profile ${header.profile})`,
    `Revision: ${header.revision}`,
    `Manifest SHA-256: ${header.manifestSha256}`,
    `Release ready: ${header.releaseReady ? 'yes' : 'no'}`,
    ...header.issues.map((i) => `UNRESOLVED: ${i}`),
    '',
  ];
  for (const c of components) {
    lines.push(`=== ${c.name} ${c.version} [${c.ecosystem}] ===`);
    lines.push(`License: ${c.license}`);
    lines.push(`Source: ${c.source}`);
    for (const o of c.obligations) if (o.detail) lines.push(`Obligation (${o.kind}): ${o.detail}`);
    for (const t of c.texts) {
      lines.push(`--- ${t.path} (${t.kind}) sha256:${t.sha256} ---`);
      lines.push(t.text.replace(/\s+$/, ''));
    }
    lines.push('');
  }
  return lines.join('\n');
}

function renderIndex(header, components) {
  const out = [
    '<!doctype html>',
    '<html lang="en"><head><meta charset="utf-8"><title>Reelvane third-party licenses and notices</title></head><body>',
    '<h1>Reelvane third-party licenses and notices</h1>',
    `<p>${escapeHtml(`${header.product} ${header.version} (${header.profile}), revision ${header.revision}. Manifest SHA-256 ${header.manifestSha256}. Release ready: ${header.releaseReady ? 'yes' : 'no'}.`)}</p>`,
    '<p><a href="THIRD_PARTY_NOTICES.txt">Plain text</a> · <a href="catalog.json">catalog.json</a> · <a href="delivery.json">delivery.json</a> · <a href="notice-coverage.json">notice-coverage.json</a></p>',
  ];
  if (header.issues.length) out.push('<ul>', ...header.issues.map((i) => `<li>UNRESOLVED: ${escapeHtml(i)}</li>`), '</ul>');
  for (const c of components) {
    out.push(`<details id="${escapeHtml(c.id)}"><summary>${escapeHtml(`${c.name} ${c.version} [${c.ecosystem}] — ${c.license}`)}</summary>`);
    out.push(`<p>${escapeHtml(c.source)}</p>`);
    for (const o of c.obligations) if (o.detail) out.push(`<p>${escapeHtml(o.detail)}</p>`);
    for (const t of c.texts) out.push(`<h3>${escapeHtml(`${t.path} (${t.kind})`)}</h3><pre>${escapeHtml(t.text)}</pre>`);
    out.push('</details>');
  }
  out.push('</body></html>', '');
  return out.join('\n');
}

const json = (v) => JSON.stringify(v, null, 2) + '\n';

function revisionOf(root) {
  if (process.env.REELVANE_REVISION) return process.env.REELVANE_REVISION;
  try {
    const rev = run('git', ['-C', root, 'rev-parse', 'HEAD']).trim();
    const dirty = run('git', ['-C', root, 'status', '--porcelain', '--untracked-files=no']).trim() !== '';
    return dirty ? `${rev}-dirty` : rev;
  } catch {
    return 'unknown';
  }
}

function generate(opts) {
  required(opts, 'out', 'frontend', 'dist', 'program', 'ffmpeg', 'ffprobe', 'version');
  const { components, issues, bundle, fonts } = buildInventory(opts);
  const catalogComponents = components.map((c) => ({
    id: c.id, name: c.name, version: c.version, ecosystem: c.ecosystem, source: c.source, identity: c.identity,
    license: c.license, review: c.review, profiles: c.profiles,
    documents: c.texts.map((t) => ({ path: t.path, kind: t.kind, sha256: t.sha256 })),
    obligations: c.obligations, texts: c.texts.map((t) => t.sha256),
  }));
  const manifestSha256 = sha256(JSON.stringify(catalogComponents));
  const releaseReady = issues.length === 0;
  const header = {
    product: 'Reelvane', version: opts.version, profile: PROFILE,
    revision: revisionOf(opts.root ?? path.resolve(opts.frontend, '..')), manifestSha256, releaseReady, issues,
  };
  const coverage = issues.length ? 'incomplete' : 'complete';
  const catalog = {
    schema: 1, generator: GENERATOR, manifestSha256, product: header.product, version: header.version,
    revision: header.revision,
    profile: {
      name: PROFILE, coverage, formats: FORMATS,
      inputs: [...inputs].sort().map(([p, d]) => ({ path: p, sha256: d })),
      bundled: bundle.map((b) => b.soname), fonts,
    },
    releaseReady, issues, components: catalogComponents,
  };
  const noticeCoverage = {
    schema: 1, status: coverage, componentCount: components.length,
    followUps: components.filter((c) => c.license === 'NOASSERTION').map((c) => `${c.id}: licence expression not machine-readable; its full text is included`),
    releaseBlockers: issues.map((i) => `UNRESOLVED: ${i}`),
    platforms: Object.fromEntries(FORMATS.map((f) => [`${PROFILE}-${f}`, { ready: releaseReady, components: components.filter((c) => c.profiles[f]).length }])),
  };
  const files = {
    'THIRD_PARTY_NOTICES.txt': renderNotices(header, components),
    'index.html': renderIndex(header, components),
    'catalog.json': json(catalog),
    'notice-coverage.json': json(noticeCoverage),
  };
  const delivery = {
    schema: 1, generator: GENERATOR,
    inputs: [...inputs].sort().map(([p, d]) => ({ path: p, sha256: d })),
    delivered: Object.keys(files).sort().map((name) => ({ path: name, sha256: sha256(files[name]) })),
  };
  files['delivery.json'] = json(delivery);
  fs.rmSync(opts.out, { recursive: true, force: true });
  fs.mkdirSync(opts.out, { recursive: true });
  for (const [name, text] of Object.entries(files)) fs.writeFileSync(path.join(opts.out, name), text);
  for (const i of issues) process.stderr.write(`legal: UNRESOLVED: ${i}\n`);
  process.stderr.write(`legal: ${components.length} components, ${bundle.length} bundled libraries, ${issues.length} unresolved\n`);
}

function check(opts) {
  required(opts, 'catalog', 'program', 'ffmpeg', 'ffprobe');
  const catalog = JSON.parse(fs.readFileSync(opts.catalog, 'utf8'));
  const problems = [...(catalog.issues ?? [])];
  const listed = new Set(catalog.profile?.bundled ?? []);
  const { bundle, missing } = bundleLibs(opts);
  for (const soname of missing) problems.push(`library ${soname} was not found on this system`);
  for (const { soname } of bundle) if (!listed.has(soname)) problems.push(`bundled library ${soname} is not covered by the notices`);
  for (const p of problems) process.stdout.write(`UNRESOLVED: ${p}\n`);
  return problems.length ? 1 : 0;
}

function main() {
  const [command, ...rest] = process.argv.slice(2);
  const opts = parseArgs(rest);
  if (command === 'generate') return generate(opts) ?? 0;
  if (command === 'bundle-libs') {
    required(opts, 'program', 'ffmpeg', 'ffprobe');
    const { bundle, missing } = bundleLibs(opts);
    if (missing.length) throw new Error(`libraries not found: ${missing.join(', ')}`);
    for (const b of bundle) process.stdout.write(`${b.soname}\t${b.path}\n`);
    return 0;
  }
  if (command === 'check') return check(opts);
  process.stderr.write('usage: legal.mjs generate|bundle-libs|check [options]\n');
  return 2;
}

try {
  process.exitCode = main();
} catch (e) {
  process.stderr.write(`legal: ${e.message}\n`);
  process.exitCode = 1;
}
