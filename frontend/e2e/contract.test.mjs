// The records the front end declares (src/bridge/records.ts) against what the
// real backend sends: every field the backend sends is declared, every
// declared field arrives with its type, and what arrives differently (a list
// sent as null) is normalised to what the screens expect. The same for the
// events (src/bridge/events.ts): every event name the backend's sources send
// is declared and every declared one is sent, and the payloads of the events
// a short session raises carry only declared fields, each with its type.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import ts from 'typescript';
import { media, startReelvane, tempDir } from './support.mjs';

/** A module of src/bridge/ as plain JavaScript in `dir` (its imports of the others rewritten to match). */
async function loadBridge(dir, name) {
  for (const part of ['records', 'events']) {
    const source = readFileSync(new URL(`../src/bridge/${part}.ts`, import.meta.url), 'utf8');
    const { outputText } = ts.transpileModule(source, { compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022 } });
    writeFileSync(join(dir, `${part}.mjs`), outputText.replace(/from '\.\/(records|events)'/g, "from './$1.mjs'"));
  }
  return import(join(dir, `${name}.mjs`));
}

/** Every event name the backend's sources send (the first argument of an emit call that reads as an event name). */
function sentEventNames() {
  const root = new URL('../../src/', import.meta.url).pathname;
  const names = new Set();
  for (const entry of readdirSync(root, { recursive: true, withFileTypes: true })) {
    if (!entry.isFile() || !/\.(cpp|h)$/.test(entry.name)) continue;
    const text = readFileSync(join(entry.parentPath, entry.name), 'utf8');
    for (const m of text.matchAll(/\b(?:EmitToFrontend|emitDirect|emitProgress|emit|windowEmit)\(\s*"([a-z]+(?:[:-][a-z]+)+)"/g)) names.add(m[1]);
  }
  return names;
}

/** The session's event stream, opened as the page opens it (the ready post opens the gate). */
async function eventStream(base, cookie) {
  const abort = new AbortController();
  const res = await fetch(`${base}/_bridge/events`, { headers: { Cookie: cookie }, signal: abort.signal });
  const events = [];
  const reading = (async () => {
    const decoder = new TextDecoder();
    let buffer = '';
    for await (const chunk of res.body) {
      buffer += decoder.decode(chunk, { stream: true });
      let end;
      while ((end = buffer.indexOf('\n\n')) >= 0) {
        const block = buffer.slice(0, end);
        buffer = buffer.slice(end + 2);
        const name = /^event: (.*)$/m.exec(block)?.[1];
        const data = /^data: (.*)$/m.exec(block)?.[1];
        if (name && data !== undefined) events.push({ name, data: JSON.parse(data) });
      }
    }
  })().catch(() => {});
  const ready = await fetch(`${base}/_bridge/ready`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Reelvane-Bridge': '1', Cookie: cookie },
    body: JSON.stringify({ window: 'main' }),
  });
  assert.ok(ready.ok, 'the ready post is taken');
  return {
    events,
    /** Waits (bounded) until an event of `name` for which `pred` holds has arrived. */
    async until(name, pred = () => true, timeoutMs = 30000) {
      const end = Date.now() + timeoutMs;
      while (!events.some((e) => e.name === name && pred(e.data))) {
        if (Date.now() > end) throw new Error(`no "${name}" event within ${timeoutMs} ms`);
        await new Promise((r) => setTimeout(r, 50));
      }
    },
    async close() {
      abort.abort();
      await reading;
    },
  };
}

/** A bridge session like the page's: the token is exchanged for the cookie first. */
async function session(url) {
  const res = await fetch(url, { redirect: 'manual' });
  const cookie = res.headers.get('set-cookie').split(';')[0];
  const base = new URL(url).origin;
  const call = async (service, method, ...args) => {
    const r = await fetch(`${base}/_bridge/call`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Reelvane-Bridge': '1', Cookie: cookie },
      body: JSON.stringify({ service, method, args }),
    });
    const body = await r.json();
    assert.equal(body.error, undefined, `${service}.${method}: ${body.error}`);
    return body.result;
  };
  call.events = () => eventStream(base, cookie);
  return call;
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
    const records = await loadBridge(work.dir, 'records');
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

/** The fields of an event payload that are not declared, or not of the declared type. */
function eventProblems(shape, sent) {
  if (sent === null || typeof sent !== 'object' || Array.isArray(sent)) return ['the payload is not a record'];
  const problems = [];
  for (const [key, value] of Object.entries(sent)) {
    if (!(key in shape)) problems.push(`${key} is sent but not declared`);
    else if (Array.isArray(shape[key])) {
      if (value !== null && !Array.isArray(value)) problems.push(`${key} is a ${typeof value}, not a list`);
    } else if (typeof shape[key] === 'object') {
      if (typeof value !== 'object' || Array.isArray(value)) problems.push(`${key} is a ${typeof value}, not a record`);
    } else if (typeof value !== typeof shape[key]) problems.push(`${key} is a ${typeof value}, not a ${typeof shape[key]}`);
  }
  return problems;
}

test('the declared events match what the backend sends', async () => {
  const work = tempDir();
  const output = join(work.dir, 'out.mp4');
  const app = await startReelvane({ dialogAnswers: [{ path: output }] });
  let stream;
  try {
    const { EVENTS } = await loadBridge(work.dir, 'events');
    assert.deepEqual([...sentEventNames()].sort(), Object.keys(EVENTS).sort(), 'the event names the sources send are the declared ones');

    const call = await session(app.url);
    stream = await call.events();
    const drop = async (path) => call('VideoService', 'SaveDroppedFile', path.split('/').pop(), readFileSync(path).toString('base64'));
    const image = await drop(media.image(join(work.dir, 'still.png'), 64, 64));
    const audio = await drop(media.audio(join(work.dir, 'tone.wav'), 1));
    await call('PreferencesService', 'RequestAPIKeyStatus');
    await call('QueueService', 'AddRequests', [{ label: 'contract', request: { templateId: 'NoSuchTemplate' } }]);
    await call('FFmpegService', 'Redetect');
    // A short export: its progress and its done event.
    const chosen = await call('VideoService', 'PickSaveLocation', 'out.mp4');
    const exported = await call('VideoService', 'MakeVideoFromImage', {
      imagePath: image, audioPath: audio, outputPath: chosen, audioStart: 0, audioEnd: 1,
      cropX: 0, cropY: 0, cropW: 0, cropH: 0, outputW: 0, outputH: 0, volume: 1, quality: 'fast',
    });
    assert.equal(exported, output);
    await stream.until('video:progress', (d) => d.done === true);
    await stream.until('preferences:api-key-status');
    await stream.until('queue:changed');
    await stream.until('ffmpeg:status');

    const seen = new Set();
    for (const { name, data } of stream.events) {
      assert.ok(name in EVENTS, `"${name}" is declared`);
      assert.deepEqual(eventProblems(EVENTS[name].shape, data), [], `${name} ${JSON.stringify(data)}`);
      seen.add(name);
    }
    for (const name of ['video:progress', 'preferences:api-key-status', 'queue:changed', 'ffmpeg:status']) assert.ok(seen.has(name), `a "${name}" event arrived`);
    // A running export's progress carries its times, which the declared shape names.
    assert.ok(stream.events.some((e) => e.name === 'video:progress' && typeof e.data.currentTime === 'number'), 'a progress event with its times');
  } finally {
    await stream?.close();
    await app.stop();
    work.remove();
  }
});
