import type { KeyFlags } from '../../shared/keyStatus';

export type Provider = 'google' | 'runway';
export const PROVIDER_NAME: Record<Provider, string> = { google: 'Google', runway: 'Runway' };

/** What the tab shows: the check, the API Keys form, or the screen. */
export function gateView(flags: KeyFlags, formOpen: boolean): 'checking' | 'form' | 'screen' {
  if (flags.google === null || flags.runway === null) return 'checking';
  if (formOpen || (!flags.google && !flags.runway)) return 'form';
  return 'screen';
}

/** The providers a Save Keys press saves: each non-blank field. */
export function providersToSave(google: string, runway: string): Provider[] {
  const out: Provider[] = [];
  if (google.trim()) out.push('google');
  if (runway.trim()) out.push('runway');
  return out;
}

export interface SaveProgress {
  pending: Provider[];
  error: string | null;
  /** Every provider being saved reported success: the form closes. */
  close: boolean;
}

/**
 * A "preferences:api-key-saved" event while `pending` providers are being
 * saved: a failure names the provider; a success crosses it off, and the form
 * closes when none is left. Events for other providers change nothing.
 */
export function afterKeySaved(pending: readonly Provider[], data: unknown): SaveProgress {
  const unchanged = { pending: [...pending], error: null, close: false };
  if (!data || typeof data !== 'object') return unchanged;
  const { provider, saved } = data as { provider?: unknown; saved?: unknown };
  if ((provider !== 'google' && provider !== 'runway') || !pending.includes(provider) || typeof saved !== 'boolean') return unchanged;
  if (!saved) return { pending: [...pending], error: `Could not save the ${PROVIDER_NAME[provider]} API key.`, close: false };
  const left = pending.filter((p) => p !== provider);
  return { pending: left, error: null, close: left.length === 0 };
}

/** The address "Get API Key" opens for a provider. */
export const KEY_PAGES: Record<Provider, string> = {
  google: 'https://aistudio.google.com/apikey',
  runway: 'https://dev.runwayml.com/',
};
