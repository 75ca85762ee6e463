#!/usr/bin/env node
// Checks a package smoke verdict.
//   check-verdict.mjs VERDICT VERSION packaged   ok, FFmpeg from the package, an H.264 encode
//   check-verdict.mjs VERDICT VERSION outside    the "outside the package" failure
import fs from 'node:fs';

const [file, version, expect] = process.argv.slice(2);
const v = JSON.parse(fs.readFileSync(file, 'utf8'));
const problems = [];
const want = (cond, text) => { if (!cond) problems.push(text); };
want(v.version === version, `version ${JSON.stringify(v.version)}, expected ${JSON.stringify(version)}`);
want(v.os === 'linux' && v.arch === 'amd64', `os/arch ${v.os}/${v.arch}`);
if (expect === 'packaged') {
  want(v.ok === true, `ok is ${v.ok}: ${v.error ?? ''}`);
  want(v.ffmpeg_is_packaged === true, 'ffmpeg_is_packaged is not true');
  want(v.encoded_codec === 'h264', `encoded_codec ${JSON.stringify(v.encoded_codec)}`);
  want(v.encoded_bytes > 0, 'no encoded bytes');
  want(typeof v.ffmpeg_path === 'string' && v.ffmpeg_path.startsWith(v.executable.replace(/\/[^/]*$/, '/')),
       `ffmpeg ${v.ffmpeg_path} is not beside ${v.executable}`);
} else if (expect === 'outside') {
  want(v.ok === false, 'ok is not false');
  want(v.ffmpeg_is_packaged === false, 'ffmpeg_is_packaged is not false');
  want(/^ffmpeg resolved to .*, which is outside the package$/.test(v.error ?? ''), `error ${JSON.stringify(v.error)}`);
} else {
  problems.push(`unknown expectation ${expect}`);
}
if (problems.length) {
  process.stderr.write(`${file}:\n  ${problems.join('\n  ')}\n${JSON.stringify(v, null, 2)}\n`);
  process.exit(1);
}
process.stdout.write(`smoke ${expect}: ${v.executable} ffmpeg=${v.ffmpeg_path} encoder=${v.encoder ?? ''} codec=${v.encoded_codec ?? '-'} ok=${v.ok}\n`);
