import { afterEach, describe, expect, it, vi } from 'vitest';
import { call, callRaw } from './bridge';

function reply(status: number, body: unknown) {
  return Promise.resolve(new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } }));
}

afterEach(() => vi.unstubAllGlobals());

describe('call', () => {
  it('posts the positional arguments and resolves with the result', async () => {
    const fetchMock = vi.fn(() => reply(200, { result: { active: false } }));
    vi.stubGlobal('fetch', fetchMock);
    await expect(callRaw('DemoService', 'GetState', 1, 'two')).resolves.toEqual({ active: false });
    const [url, init] = fetchMock.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe('/_bridge/call');
    expect((init.headers as Record<string, string>)['X-Reelvane-Bridge']).toBe('1');
    expect(JSON.parse(init.body as string)).toEqual({ service: 'DemoService', method: 'GetState', args: [1, 'two'] });
  });

  it.each([
    [200, { error: 'a video job is already in progress' }, 'a video job is already in progress'],
    [404, { error: 'unknown method VideoService.Foo' }, 'unknown method VideoService.Foo'],
    [400, { error: 'VideoService.GetMediaInfo: argument 1 must be a string, got number' }, 'argument 1'],
  ])('rejects with the error text (HTTP %i)', async (status, body, text) => {
    vi.stubGlobal('fetch', vi.fn(() => reply(status, body)));
    await expect(callRaw('VideoService', 'X')).rejects.toThrow(text);
  });

  it('rejects with the status when the answer is not JSON', async () => {
    vi.stubGlobal('fetch', vi.fn(() => Promise.resolve(new Response('forbidden', { status: 403 }))));
    await expect(call('DemoService', 'GetState')).rejects.toThrow('DemoService.GetState failed: HTTP 403');
  });
});

describe('typed call', () => {
  it.each([
    [
      'FFmpegService',
      'GetStatus',
      { available: true, state: 'ready', searched: null, warnings: null },
      { available: true, ffmpegPath: '', ffprobePath: '', state: 'ready', phase: '', message: '', percent: 0, error: '', searched: [], warnings: [] },
    ],
    ['VideoService', 'GetMediaInfo', { duration: 2.5, width: 'x' }, { duration: 2.5, width: 0, height: 0, hasAudio: false, hasVideo: false, audioOnly: false, kind: '', storedWidth: 0, storedHeight: 0, rotation: 0 }],
    ['VideoService', 'GenerateWaveformData', null, []],
    ['VideoService', 'PickSaveLocation', null, ''],
    ['PreferencesService', 'HasAPIKey', null, false],
    ['UpdaterService', 'GetUpdateInfo', null, null],
    ['UpdaterService', 'GetUpdateInfo', { version: '1.2.0' }, { version: '1.2.0', releaseDate: '', releaseNotes: '', size: 0, downloadURL: '', checksum: '' }],
  ] as const)('%s.%s normalises %j', async (service, method, sent, expected) => {
    vi.stubGlobal('fetch', vi.fn(() => reply(200, { result: sent })));
    // The map types each pair; the table mixes them, so the call goes through a loose signature.
    const loose = call as unknown as (s: string, m: string) => Promise<unknown>;
    await expect(loose(service, method)).resolves.toEqual(expected);
  });
});
