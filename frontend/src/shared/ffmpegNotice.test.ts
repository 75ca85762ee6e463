import { describe, expect, it } from 'vitest';
import { ffmpegStatusText, noticeMessage } from './ffmpegNotice';
import { normalize, ffmpegStatusShape } from '../bridge/records';

const status = (s: object) => normalize(ffmpegStatusShape, s);

describe('the FFmpeg notice message', () => {
  it.each([
    ['no status', null, null],
    ['ready and available', { state: 'ready', available: true }, null],
    ['detecting', { state: 'detecting', available: false }, null],
    ['missing', { state: 'missing', available: false }, 'FFmpeg was not found, so videos cannot be generated yet.'],
    ['no state, not available', { available: false }, 'FFmpeg was not found, so videos cannot be generated yet.'],
    ['no state, available', { available: true }, null],
    ['error with a text', { state: 'error', error: 'ffmpeg -version timed out' }, 'ffmpeg -version timed out'],
    ['error without a text', { state: 'error' }, 'Reelvane could not finish checking for FFmpeg.'],
  ])('%s', (_n, s, message) => expect(noticeMessage(s && status(s))).toBe(message));
});

describe('the Settings FFmpeg line', () => {
  it.each([
    [null, 'Checking availability'],
    [{ state: 'ready', available: true }, 'Available'],
    [{ available: true }, 'Available'],
    [{ state: 'error' }, 'Check failed'],
    [{ state: 'missing' }, 'Missing'],
    [{ state: 'detecting' }, 'Checking availability'],
    [{ state: 'ready', available: false }, 'Checking availability'],
  ])('%j → %s', (s, text) => expect(ffmpegStatusText(s && status(s))).toBe(text));
});
