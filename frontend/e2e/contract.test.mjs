// The records the front end declares (src/bridge/records.ts) against what the
// real backend sends: every field the backend sends is declared, every
// declared field arrives with its type, and what arrives differently (a list
// sent as null) is normalised to what the screens expect.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import ts from 'typescript';
import { media, startReelvane, tempDir } from './support.mjs';

async function loadRecords(dir) {
  const source = readFileSync(new URL('../src/bridge/records.ts', import.meta.url), 'utf8');
  const { outputText } = ts.transpileModule(source, { compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022 } });
  const file = join(dir, 'records.mjs');
  writeFileSync(file, outputText);
  return import(file);
}

/** A bridge session like the page's: the token is exchanged for the cookie first. */
async function session(url) {
  const res = await fetch(url, { redirect: 'manual' });
  const cookie = res.headers.get('set-cookie').split(';')[0];
  const base = new URL(url).origin;
  return async (service, method, ...args) => {
    const r = await fetch(`${base}/_bridge/call`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Reelvane-Bridge': '1', Cookie: cookie },
      body: JSON.stringify({ service, method, args }),
    });
    const body = await r.json();
    assert.equal(body.error, undefined, `${service}.${method}: ${body.error}`);
    return body.result;
  };
}

/** The differences between a sent record and its declared shape. */
function compare(shape, sent, omittedWhenEmpty = []) {
  const problems = [];
  const nullLists = [];
  for (const key of Object.keys(sent)) if (!(key in shape)) problems.push(`${key} is sent but not declared`);
  for (const [key, fallback] of Object.entries(shape)) {
    if (!(key in sent)) {
      if (!omittedWhenEmpty.includes(key)) problems.push(`${key} is declared but not sent`);
    }
    else if (Array.isArray(fallback)) {
      if (sent[key] === null) nullLists.push(key);
      else if (!Array.isArray(sent[key])) problems.push(`${key} is a ${typeof sent[key]}, not a list`);
    } else if (typeof sent[key] !== typeof fallback) problems.push(`${key} is a ${typeof sent[key]}, not a ${typeof fallback}`);
  }
  return { problems, nullLists };
}

test('the declared records match what the backend sends', async () => {
  const work = tempDir();
  const app = await startReelvane();
  try {
    const records = await loadRecords(work.dir);
    const call = await session(app.url);
    const audio = media.audio(join(work.dir, 'tone.wav'), 2);
    // The file must be allowed first, as a drop or the picker would do.
    const saved = await call('VideoService', 'SaveDroppedFile', 'tone.wav', readFileSync(audio).toString('base64'));

    // A queued render (a bad one: it fails at once) gives a queue item to compare.
    await call('QueueService', 'AddRequests', [{ label: 'contract', request: { templateId: 'NoSuchTemplate' } }]);
    const queued = await call('QueueService', 'List');
    assert.equal(queued.length, 1, 'QueueService.List lists the item');
    const cases = [
      ['QueueService.List', records.queueItemShape, queued[0]],
      ['FFmpegService.GetStatus', records.ffmpegStatusShape, await call('FFmpegService', 'GetStatus')],
      ['VideoService.GetMediaInfo', records.mediaInfoShape, await call('VideoService', 'GetMediaInfo', saved)],
      ['PreferencesService.GetAPIKeyStatus', records.apiKeyStatusShape, await call('PreferencesService', 'GetAPIKeyStatus')],
      ['PreferencesService.GetOmniSettings', records.omniSettingsShape, await call('PreferencesService', 'GetOmniSettings')],
      // Only `active` is always sent; the fixture fields are left out while empty.
      ['DemoService.GetState', records.demoStateShape, await call('DemoService', 'GetState'), Object.keys(records.demoStateShape).filter((k) => k !== 'active')],
    ];
    for (const [name, shape, sent, omitted] of cases) {
      assert.equal(typeof sent, 'object', `${name} answers a record`);
      const { problems, nullLists } = compare(shape, sent, omitted);
      assert.deepEqual(problems, [], name);
      // Lists the backend sends as null when empty reach the screens as [].
      const normalised = records.normalize(shape, sent);
      for (const key of nullLists) assert.deepEqual(normalised[key], [], `${name}.${key}`);
    }
    const waveform = await call('VideoService', 'GenerateWaveformData', saved, 50);
    assert.ok(Array.isArray(waveform) && waveform.length === 50 && waveform.every((v) => typeof v === 'number'), 'peaks are 50 numbers');
    assert.equal(typeof (await call('PreferencesService', 'GetVersion')), 'string');
  } finally {
    await app.stop();
    work.remove();
  }
});
