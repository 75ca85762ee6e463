import { describe, expect, it } from 'vitest';
import { EVENTS, readEvent, type EventName } from './events';

// Each event as the backend sends it, and what its handlers get.
const CASES: [EventName, unknown, unknown][] = [
  ['video:progress', { percent: 12.5, currentTime: 1.25, totalTime: 10, done: false }, { percent: 12.5, currentTime: 1.25, totalTime: 10, done: false }],
  ['video:progress', { percent: 100, done: true }, { percent: 100, done: true }],
  ['genai:progress', { status: 'Generating image...', percent: 30, done: false }, { status: 'Generating image...', percent: 30, done: false }],
  ['runway:progress', { status: 'Done', percent: 100, done: true }, { status: 'Done', percent: 100, done: true }],
  [
    'omni:progress',
    { conversationId: 'c1', phase: 'polling', percent: 40, message: 'Rendering', status: 'Rendering', done: false },
    { conversationId: 'c1', phase: 'polling', percent: 40, message: 'Rendering', status: 'Rendering', done: false },
  ],
  [
    'speech:progress',
    { stage: 'transcribing', progress: 0.5, percent: 50, position: 3, duration: 6, elapsed: 1, eta: -1 },
    { stage: 'transcribing', progress: 0.5, percent: 50, position: 3, duration: 6, elapsed: 1, eta: -1 },
  ],
  ['speech:model-progress', { model: 'tiny', done: true }, { model: 'tiny', done: true }],
  ['genai:error', { message: 'quota exceeded', code: 'HTTP_429' }, { message: 'quota exceeded', code: 'HTTP_429' }],
  ['omni:error', { conversationId: 'c1', message: 'blocked' }, { conversationId: 'c1', message: 'blocked' }],
  ['omni:turn-complete', { conversationId: 'c1', turnIndex: 2, resultPath: '/o/t2.mp4' }, { conversationId: 'c1', turnIndex: 2, resultPath: '/o/t2.mp4' }],
  ['template:progress', { stage: 'rendering', progress: 0.25, rendered: 30, total: 120 }, { stage: 'rendering', progress: 0.25, rendered: 30, total: 120 }],
  ['template:done', { output: '/out/a.mp4' }, { output: '/out/a.mp4' }],
  ['template:error', { message: 'render cancelled' }, { message: 'render cancelled' }],
  ['template:error', null, {}],
  ['ffmpeg:download-progress', { percent: 5, downloaded: 1024, total: 20480 }, { percent: 5, downloaded: 1024, total: 20480 }],
  ['preferences:api-key-status', { google: true, runway: false }, { google: true, runway: false }],
  ['preferences:api-key-status', { google: 'yes', runway: false }, { runway: false }],
  ['preferences:api-key-saved', { provider: 'runway', saved: true }, { provider: 'runway', saved: true }],
  ['updater:update-available', { version: '1.2.3', releaseDate: '', releaseNotes: 'n', size: 9, downloadURL: '', checksum: '' }, { version: '1.2.3', releaseDate: '', releaseNotes: 'n', size: 9, downloadURL: '', checksum: '' }],
  ['updater:update-available', null, {}],
  ['updater:progress', { downloaded: 10, total: 100, percentage: 10, bytesPerSecond: 5 }, { downloaded: 10, total: 100, percentage: 10, bytesPerSecond: 5 }],
  ['queue:changed', { items: null }, { items: [] }],
  // An empty status says nothing (the full reading: below).
  ['ffmpeg:status', {}, null],
  ['files-dropped', { files: ['/a.png', 7, '/b.wav'], details: { attributes: { 'data-native-drop-id': 'z1', 'data-x': 1 } } }, { files: ['/a.png', '/b.wav'], details: { attributes: { 'data-native-drop-id': 'z1' } } }],
  ['files-dropped', { files: ['/a.png'], details: null }, { files: ['/a.png'], details: null }],
  ['vossel:update:progress', { name: 'update:download-progress', data: { written: 5, total: 10 } }, { name: 'update:download-progress', data: { written: 5, total: 10 } }],
  ['vossel:update:progress', { data: { name: 'update:verifying' } }, { name: 'update:verifying', data: {} }],
  ['vossel:update:progress', { name: 7 }, null],
];

describe('the events as handlers get them', () => {
  it.each(CASES)('%s %j', (name, payload, handed) => {
    expect(readEvent(name, payload)).toEqual(handed);
  });

  it('leaves out a field of another type, and drops a progress payload that is no record', () => {
    expect(readEvent('video:progress', { percent: '50', done: false })).toEqual({ done: false });
    expect(readEvent('video:progress', null)).toBeNull();
    expect(readEvent('genai:progress', [1, 2])).toBeNull();
  });

  it.each([
    [{}, null],
    [null, null],
    [[], null],
    [{ state: 'ready', available: true, searched: null }, 'ready'],
  ])('ffmpeg:status %j', (data, state) => expect(readEvent('ffmpeg:status', data)?.state ?? null).toBe(state));

  it('reads a queue item to its full record', () => {
    const items = readEvent('queue:changed', { items: [{ id: 3, state: 'running' }] })?.items ?? [];
    expect(items).toHaveLength(1);
    expect(items[0]).toMatchObject({ id: 3, state: 'running', label: '' });
  });

  it('has a case for every event', () => {
    expect(new Set(CASES.map(([name]) => name))).toEqual(new Set(Object.keys(EVENTS)));
  });
});
