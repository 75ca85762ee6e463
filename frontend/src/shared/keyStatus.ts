import type { APIKeyStatus } from '../bridge/records';

/** Each provider's key: present, missing, or not known yet (null). */
export interface KeyFlags {
  google: boolean | null;
  runway: boolean | null;
}

export const UNKNOWN_KEYS: KeyFlags = { google: null, runway: null };

/**
 * The flags after a "preferences:api-key-status" event or a `GetAPIKeyStatus`
 * answer: each boolean the payload carries replaces its flag; a flag the
 * payload does not carry (or carries as anything but a boolean) stays as it
 * was. Returns `prev` itself when nothing changed.
 */
export function mergeKeyFlags(prev: KeyFlags, data: unknown): KeyFlags {
  if (!data || typeof data !== 'object' || Array.isArray(data)) return prev;
  const d = data as Record<string, unknown>;
  const google = typeof d.google === 'boolean' ? d.google : prev.google;
  const runway = typeof d.runway === 'boolean' ? d.runway : prev.runway;
  return google === prev.google && runway === prev.runway ? prev : { google, runway };
}

/** The two flags as a status record once both are known. */
export function statusOf(flags: KeyFlags): APIKeyStatus | null {
  return flags.google === null || flags.runway === null ? null : { google: flags.google, runway: flags.runway };
}
