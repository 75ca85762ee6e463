import { describe, expect, it } from 'vitest';
import { readEvent } from '../bridge/events';
import { progressView } from './progressView';

const MiB = 1048576;

describe("the update's progress window", () => {
  it.each([
    [{ name: 'update:download-progress', data: { written: 3 * MiB, total: 12 * MiB } }, { status: 'Downloading: 3 / 12 MB', value: 3 * MiB, max: 12 * MiB }],
    [{ name: 'update:download-progress', data: { total: 2 * MiB } }, { status: 'Downloading: 0 / 2 MB', value: 0, max: 2 * MiB }],
    [{ name: 'update:download-progress', data: { written: 5 * MiB, total: 2 * MiB } }, { status: 'Downloading: 2 / 2 MB', value: 2 * MiB, max: 2 * MiB }],
    [{ name: 'update:download-progress', data: { written: 1, total: 0 } }, null],
    [{ name: 'update:verifying' }, { status: 'Verifying release signature…' }],
    // The status wrapped in another record.
    [{ data: { name: 'update:installing' } }, { status: 'Preparing installation…' }],
    [{ name: 'update:something-else' }, null],
  ])('%j', (payload, view) => {
    const s = readEvent('vossel:update:progress', payload);
    expect(s && progressView(s)).toEqual(view);
  });
});
