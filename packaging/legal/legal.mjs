#!/usr/bin/env node
// The third-party notices of Reelvane, generated from what the build really
// uses, and the list of shared libraries the portable archive bundles.
//
//   node legal.mjs generate --out DIR --frontend DIR --dist DIR --program ELF
//        --ffmpeg ELF --ffprobe ELF [--embedded FILE]... [--crate NAME@VERSION=SPDX=FILE]...
//        [--crates FILE --staticlib LIB] --version V [--root DIR]
//     writes the five notices files into DIR: THIRD_PARTY_NOTICES.txt,
//     index.html, catalog.json, delivery.json, notice-coverage.json.
//   node legal.mjs crates --manifest-path CARGO_TOML --out FILE [--cargo CARGO] [--rustc RUSTC]
//     writes the inventory of a Rust static library (what generate's --crates
//     reads): every crate cargo metadata resolves for this machine's target
//     with its licence expression and the licence files of its unpacked
//     source, and the Rust standard library of the toolchain.
//   node legal.mjs bundle-libs --program ELF --ffmpeg ELF --ffprobe ELF
//     prints "soname<TAB>path" for every library the portable archive must
//     carry: what the program, ffmpeg and ffprobe load beyond the GTK 3 and
//     WebKitGTK 4.1 stack (and the C library under it) that the archive
//     relies on.
//   node legal.mjs check --catalog FILE --program ELF --ffmpeg ELF --ffprobe ELF [--staticlib LIB]
//     fails (exit 1, one "UNRESOLVED: ..." line each) when the catalog has
//     open obligations or does not cover every library bundle-libs lists, or
//     every crate whose code is in the static library.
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
//     the exact source package that its source comes from;
//   - every Rust crate of the C2PA library (--crates, made by the crates
//     command) with its licence files, or the standard text of its licence
//     (licenses/) when the crate ships none, and the Rust standard library;
//     every crate whose objects are in the static library must be listed.
// Anything that cannot be accounted for becomes an "UNRESOLVED:" line;
// scripts/package refuses to ship a build that has one.
//
// Output is deterministic: sorted components, no timestamps. A licence text
// that several components share is written out once; the later ones refer
// to it.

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
// Licence files of a crate (UNLICENSE beside COPYING for the Unlicense).
const CRATE_LICENSE_FILE = /^(licen[cs]e|copying|notice|copyright|unlicen[cs]e)([-._].*)?$/i;
// The standard texts of the licences that crates without a licence file name.
const STANDARD_LICENSES = path.join(path.dirname(new URL(import.meta.url).pathname), 'licenses');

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

// ---- Rust crates -------------------------------------------------------------------

// "MIT/Apache-2.0" (the old form) as an SPDX expression.
const spdxExpression = (license) => (license ?? '').split(/\s*\/\s*/).join(' OR ').trim() || 'NOASSERTION';
const spdxIds = (expr) => [...new Set(expr.match(/[A-Za-z0-9.+-]+/g) ?? [])].filter((t) => !/^(AND|OR|WITH)$/.test(t));
// A static library member "name-0123456789abcdef.name.xyz-cgu.0.rcgu.o".
const CRATE_MEMBER = /^([A-Za-z0-9_]+)-([0-9a-f]{16})\./;

function archiveMembers(lib) {
  return run('ar', ['t', lib]).split('\n').filter(Boolean);
}

// The inventory of the crates cargo resolves for the manifest on this
// machine's target: the closure of normal and build dependencies (what is
// compiled into the library or generates code for it), each with its licence
// files, and the toolchain's standard library.
function crateInventory(opts) {
  required(opts, 'manifest-path', 'out');
  const cargo = opts.cargo ?? 'cargo';
  const rustc = opts.rustc ?? 'rustc';
  const host = run(rustc, ['-vV']).match(/^host: (\S+)$/m)?.[1];
  if (!host) throw new Error('rustc does not name its host');
  const meta = JSON.parse(run(cargo, ['metadata', '--format-version', '1', '--locked', '--offline',
    '--filter-platform', host, '--manifest-path', opts['manifest-path']]));
  const lockText = fs.readFileSync(path.join(path.dirname(opts['manifest-path']), 'Cargo.lock'), 'utf8');
  const checksums = new Map();
  for (const m of lockText.matchAll(/\[\[package\]\]\nname = "([^"]+)"\nversion = "([^"]+)"\n(?:source = "[^"]+"\n)?(?:checksum = "([0-9a-f]+)")?/g))
    if (m[3]) checksums.set(`${m[1]}@${m[2]}`, m[3]);
  const packages = new Map(meta.packages.map((p) => [p.id, p]));
  const nodes = new Map(meta.resolve.nodes.map((n) => [n.id, n]));
  const root = meta.resolve.root;
  const isProcMacro = (p) => p.targets.some((t) => t.kind.includes('proc-macro'));
  // Linked: reached from the root through normal dependencies that are not
  // procedural macros. Build: everything else that is compiled for it.
  const reach = (kinds, through) => {
    const seen = new Set();
    const stack = [root];
    while (stack.length) {
      const id = stack.pop();
      if (seen.has(id)) continue;
      seen.add(id);
      for (const d of nodes.get(id).deps) {
        if (!d.dep_kinds.some((k) => kinds.includes(k.kind))) continue;
        if (through(packages.get(d.pkg))) stack.push(d.pkg);
      }
    }
    seen.delete(root);
    return seen;
  };
  const linked = reach([null], (p) => !isProcMacro(p));
  const all = reach([null, 'build'], () => true);
  const crates = [];
  for (const id of all) {
    const p = packages.get(id);
    const dir = path.dirname(p.manifest_path);
    const files = fs.readdirSync(dir).filter((n) => CRATE_LICENSE_FILE.test(n) && fs.statSync(path.join(dir, n)).isFile()).sort();
    if (p.license_file && !files.includes(p.license_file)) files.push(p.license_file);
    crates.push({
      name: p.name, version: p.version, license: spdxExpression(p.license), authors: p.authors ?? [],
      checksum: checksums.get(`${p.name}@${p.version}`) ?? '',
      role: linked.has(id) ? 'linked' : 'build',
      libNames: p.targets.filter((t) => t.kind.some((k) => /lib|proc-macro/.test(k))).map((t) => t.name.replaceAll('-', '_')),
      texts: files.map((f) => ({ file: f, text: fs.readFileSync(path.join(dir, f), 'utf8') })),
    });
  }
  crates.sort((a, b) => (a.name === b.name ? (a.version < b.version ? -1 : 1) : a.name < b.name ? -1 : 1));

  // The standard library: its crates are the sysroot's rlibs (matched by
  // name and hash), plus the objects inside them that have no crate name
  // (compiler-rt's, in compiler_builtins).
  const sysroot = run(rustc, ['--print', 'sysroot']).trim();
  const libDir = path.join(sysroot, 'lib', 'rustlib', host, 'lib');
  const stdCrates = [];
  const stdObjects = new Set();
  for (const f of fs.readdirSync(libDir).sort()) {
    const m = /^lib([A-Za-z0-9_]+)-([0-9a-f]{16})\.rlib$/.exec(f);
    if (!m) continue;
    stdCrates.push(`${m[1]}-${m[2]}`);
    for (const member of archiveMembers(path.join(libDir, f))) if (!CRATE_MEMBER.test(member)) stdObjects.add(member);
  }
  const copyright = path.join(sysroot, 'share', 'doc', 'rust', 'COPYRIGHT-library.html');
  const rust = {
    version: run(rustc, ['--version']).trim(),
    crates: stdCrates, objects: [...stdObjects].sort(),
    notice: fs.existsSync(copyright) ? htmlToText(fs.readFileSync(copyright, 'utf8')) : '',
  };
  // The root crate is this project's own (the C API re-exported).
  const own = packages.get(root);
  const out = { schema: 1, target: host, crates, rust,
    own: { name: own.name, libNames: own.targets.map((t) => t.name.replaceAll('-', '_')) } };
  fs.mkdirSync(path.dirname(opts.out), { recursive: true });
  const tmp = `${opts.out}.partial`;
  fs.writeFileSync(tmp, json(out));
  fs.renameSync(tmp, opts.out);
  process.stderr.write(`legal: ${crates.length} crates (${linked.size} linked), ${stdCrates.length} standard library crates\n`);
}

// The toolchain's notice is an HTML page: its text, one paragraph a line.
function htmlToText(html) {
  const entities = { amp: '&', lt: '<', gt: '>', quot: '"', '#39': "'", nbsp: ' ' };
  return html
    .replace(/<head>[^]*?<\/head>/i, '')
    .replace(/<(br|\/p|\/div|\/h[1-6]|\/li|\/tr|\/pre)\s*\/?>/gi, '\n')
    .replace(/<[^>]+>/g, '')
    .replace(/&(amp|lt|gt|quot|#39|nbsp);/g, (_, e) => entities[e])
    .split('\n').map((l) => l.replace(/[ \t]+$/, '')).join('\n')
    .replace(/\n{3,}/g, '\n\n').trim() + '\n';
}

// The components of a crate inventory, and an UNRESOLVED line for every
// crate of the static library that it does not account for.
function crateComponents(opts, addText, unresolved) {
  const inventory = JSON.parse(readInput(opts.crates, 'crates.json').toString('utf8'));
  const components = [];
  const libNames = new Set();
  for (const k of inventory.crates) {
    for (const n of k.libNames) libNames.add(n);
    const c = {
      id: `crate:${k.name}@${k.version}`, name: k.name, version: k.version, ecosystem: 'crates',
      source: k.role === 'linked'
        ? `the Rust crate ${k.name} ${k.version}, compiled into the program (C2PA library)`
        : `the Rust crate ${k.name} ${k.version}, run while building the program (its generated code is compiled into it)`,
      identity: k.checksum ? `${k.name}@${k.version} sha256:${k.checksum}` : `${k.name}@${k.version}`,
      license: k.license, review: 'automatic', profiles: Object.fromEntries(FORMATS.map((f) => [f, 'embedded'])),
      obligations: [], texts: [],
    };
    for (const t of k.texts) {
      const bytes = Buffer.from(t.text, 'utf8');
      const label = `crate/${k.name}-${k.version}/${t.file}`;
      inputs.set(label, sha256(bytes));
      c.texts.push({ path: label, kind: /notice/i.test(t.file) ? 'notice' : 'license', sha256: sha256(bytes), text: t.text });
    }
    if (!k.texts.length) {
      // No licence file in the crate: the standard text of each licence its
      // expression names.
      const ids = k.license === 'NOASSERTION' ? [] : spdxIds(k.license);
      const missing = ids.filter((id) => !fs.existsSync(path.join(STANDARD_LICENSES, `${id}.txt`)));
      if (!ids.length || missing.length) {
        unresolved(`${c.id}: ships no licence file and ${ids.length ? `no standard text of ${missing.join(', ')} is kept` : 'names no licence'}`);
        c.obligations.push({ kind: 'notice', status: 'open' });
        components.push(c);
        continue;
      }
      for (const id of ids) addText(c, path.join(STANDARD_LICENSES, `${id}.txt`), 'license', `licenses/${id}.txt`);
      c.obligations.push({
        kind: 'notice', status: 'met',
        detail: `the crate ships no licence file; the standard text of ${ids.join(', ')} follows, copyright ${k.authors.length ? k.authors.join(', ') : `the authors of ${k.name}`}`,
      });
    } else {
      c.obligations.push({ kind: 'notice', status: 'met' });
    }
    components.push(c);
  }
  const rust = inventory.rust;
  const std = {
    id: `rust:std@${rust.version.split(' ')[1] ?? rust.version}`, name: 'Rust standard library', version: rust.version.split(' ')[1] ?? '',
    ecosystem: 'rust', source: `the standard library of ${rust.version}, compiled into the program (C2PA library)`,
    identity: rust.version, license: 'MIT OR Apache-2.0', review: 'automatic',
    profiles: Object.fromEntries(FORMATS.map((f) => [f, 'embedded'])), obligations: [], texts: [],
  };
  if (rust.notice) {
    const bytes = Buffer.from(rust.notice, 'utf8');
    inputs.set('rust/COPYRIGHT-library', sha256(bytes));
    std.texts.push({ path: 'rust/COPYRIGHT-library', kind: 'notice', sha256: sha256(bytes), text: rust.notice });
    std.obligations.push({ kind: 'notice', status: 'met' });
  } else {
    unresolved(`${std.id}: the toolchain has no copyright notice of its standard library`);
    std.obligations.push({ kind: 'notice', status: 'open' });
  }
  components.push(std);

  const own = new Set(inventory.own?.libNames ?? []);
  const covered = crateCoverage(archiveMembers(opts.staticlib), libNames, rust, own);
  for (const name of covered.missing) unresolved(`crate ${name} in ${path.basename(opts.staticlib)} is not in the notices`);
  for (const member of covered.unknown) unresolved(`object ${member} in ${path.basename(opts.staticlib)} comes from no known crate`);
  return { components, linkedCrates: covered.names };
}

// Which crates a static library holds code of, and which of them (or which
// loose objects) the inventory does not account for.
function crateCoverage(members, libNames, rust, own) {
  const std = new Set(rust.crates);
  const stdObjects = new Set(rust.objects);
  const names = new Set();
  const missing = new Set();
  const unknown = new Set();
  for (const member of members) {
    const m = CRATE_MEMBER.exec(member);
    if (!m) { if (!stdObjects.has(member)) unknown.add(member); continue; }
    if (std.has(`${m[1]}-${m[2]}`) || own.has(m[1])) continue;
    names.add(m[1]);
    if (!libNames.has(m[1])) missing.add(m[1]);
  }
  return { names: [...names].sort(), missing: [...missing].sort(), unknown: [...unknown].sort() };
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

  // The C2PA library's crates (--crates, with the library they are checked against).
  let staticlib = null;
  if (opts.crates) {
    required(opts, 'staticlib');
    const { components: crates, linkedCrates } = crateComponents(opts, addText, unresolved);
    for (const c of crates) components.set(c.id, c);
    staticlib = { name: path.basename(opts.staticlib), sha256: sha256(readInput(opts.staticlib, path.basename(opts.staticlib))), crates: linkedCrates };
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
  return { components: list, issues, bundle, fonts, staticlib };
}

// ---- writers ----------------------------------------------------------------------

const escapeHtml = (s) => s.replace(/[&<>"']/g, (ch) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[ch]);

// A text that an earlier component already showed is named, not repeated.
function firstShown(components) {
  const first = new Map(); // sha256 -> "name version"
  return (c, t) => {
    const owner = first.get(t.sha256);
    if (!owner) first.set(t.sha256, `${c.name} ${c.version}`);
    return owner;
  };
}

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
  const shownBefore = firstShown(components);
  for (const c of components) {
    lines.push(`=== ${c.name} ${c.version} [${c.ecosystem}] ===`);
    lines.push(`License: ${c.license}`);
    lines.push(`Source: ${c.source}`);
    for (const o of c.obligations) if (o.detail) lines.push(`Obligation (${o.kind}): ${o.detail}`);
    for (const t of c.texts) {
      lines.push(`--- ${t.path} (${t.kind}) sha256:${t.sha256} ---`);
      const owner = shownBefore(c, t);
      lines.push(owner ? `(the same text as under ${owner} above)` : t.text.replace(/\s+$/, ''));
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
  const shownBefore = firstShown(components);
  for (const c of components) {
    out.push(`<details id="${escapeHtml(c.id)}"><summary>${escapeHtml(`${c.name} ${c.version} [${c.ecosystem}] — ${c.license}`)}</summary>`);
    out.push(`<p>${escapeHtml(c.source)}</p>`);
    for (const o of c.obligations) if (o.detail) out.push(`<p>${escapeHtml(o.detail)}</p>`);
    for (const t of c.texts) {
      const owner = shownBefore(c, t);
      out.push(`<h3>${escapeHtml(`${t.path} (${t.kind})`)}</h3>` +
        (owner ? `<p>${escapeHtml(`The same text as under ${owner} above.`)}</p>` : `<pre>${escapeHtml(t.text)}</pre>`));
    }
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
  const { components, issues, bundle, fonts, staticlib } = buildInventory(opts);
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
      ...(staticlib ? { staticlib } : {}),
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
  // The notices were checked crate by crate against one C2PA library: it
  // must be the one that ships.
  if (opts.staticlib) {
    const made = catalog.profile?.staticlib;
    if (!made) problems.push(`the notices do not cover the crates of ${path.basename(opts.staticlib)}`);
    else if (made.sha256 !== sha256(fs.readFileSync(opts.staticlib))) problems.push(`the notices were made for another ${made.name}`);
  }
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
  if (command === 'crates') return crateInventory(opts) ?? 0;
  process.stderr.write('usage: legal.mjs generate|bundle-libs|check|crates [options]\n');
  return 2;
}

try {
  process.exitCode = main();
} catch (e) {
  process.stderr.write(`legal: ${e.message}\n`);
  process.exitCode = 1;
}
