import { describe, expect, it } from 'vitest';
import { mergeKeyFlags, statusOf, UNKNOWN_KEYS, type KeyFlags } from '../../shared/keyStatus';
import { afterKeySaved, gateView, providersToSave, type Provider } from './keys';

describe('the key gate', () => {
  it.each<[KeyFlags, boolean, string]>([
    [UNKNOWN_KEYS, false, 'checking'],
    [{ google: true, runway: null }, false, 'checking'],
    [{ google: null, runway: false }, true, 'checking'],
    [{ google: false, runway: false }, false, 'form'],
    [{ google: true, runway: false }, false, 'screen'],
    [{ google: false, runway: true }, false, 'screen'],
    [{ google: true, runway: true }, true, 'form'],
  ])('%j, form open %s → %s', (flags, open, view) => expect(gateView(flags, open)).toBe(view));
});

describe('Save Keys', () => {
  it.each([
    ['', '', []],
    ['  ', '\t', []],
    ['g', '', ['google']],
    ['', ' r ', ['runway']],
    ['g', 'r', ['google', 'runway']],
  ])('fields %j / %j save %j', (google, runway, want) => expect(providersToSave(google, runway)).toEqual(want));

  it.each<[string, Provider[], unknown, Provider[], string | null, boolean]>([
    ['google saved, runway left', ['google', 'runway'], { provider: 'google', saved: true }, ['runway'], null, false],
    ['the last one saved closes', ['runway'], { provider: 'runway', saved: true }, [], null, true],
    ['a failure names the provider', ['google', 'runway'], { provider: 'runway', saved: false }, ['google', 'runway'], 'Could not save the Runway API key.', false],
    ['google failure text', ['google'], { provider: 'google', saved: false }, ['google'], 'Could not save the Google API key.', false],
    ['a provider not being saved changes nothing', ['google'], { provider: 'runway', saved: true }, ['google'], null, false],
    ['an unknown provider changes nothing', ['google'], { provider: 'openai', saved: true }, ['google'], null, false],
    ['no saved flag changes nothing', ['google'], { provider: 'google' }, ['google'], null, false],
    ['no payload', ['google'], null, ['google'], null, false],
  ])('%s', (_name, pending, event, left, error, close) => expect(afterKeySaved(pending, event)).toEqual({ pending: left, error, close }));

  it('crosses off each provider in turn', () => {
    let pending: Provider[] = ['google', 'runway'];
    const first = afterKeySaved(pending, { provider: 'runway', saved: true });
    pending = first.pending;
    expect(first.close).toBe(false);
    const second = afterKeySaved(pending, { provider: 'google', saved: true });
    expect(second).toEqual({ pending: [], error: null, close: true });
  });
});

describe('a key-status payload', () => {
  const known: KeyFlags = { google: true, runway: false };
  it.each<[string, KeyFlags, unknown, KeyFlags]>([
    ['both flags', UNKNOWN_KEYS, { google: true, runway: false }, { google: true, runway: false }],
    ['only google changes google only', known, { google: false }, { google: false, runway: false }],
    ['only runway changes runway only', known, { runway: true }, { google: true, runway: true }],
    ['only google from unknown leaves runway unknown', UNKNOWN_KEYS, { google: true }, { google: true, runway: null }],
    ['a non-boolean is ignored', known, { google: 'yes', runway: 1 }, known],
    ['not an object', known, 'true', known],
    ['a list', known, [true, true], known],
    ['null', known, null, known],
  ])('%s', (_name, prev, data, want) => expect(mergeKeyFlags(prev, data)).toEqual(want));

  it('returns the same flags when nothing changed (no re-render)', () => {
    expect(mergeKeyFlags(known, { google: true })).toBe(known);
  });

  it.each<[KeyFlags, unknown]>([
    [UNKNOWN_KEYS, null],
    [{ google: true, runway: null }, null],
    [{ google: false, runway: true }, { google: false, runway: true }],
  ])('status of %j', (flags, want) => expect(statusOf(flags)).toEqual(want));
});
