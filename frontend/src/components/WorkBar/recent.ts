// Which recent files a screen offers. Pure.
import { extensionOf } from '../format';

export const RECENT_SHOWN = 10;

/** The first `RECENT_SHOWN` recent files whose extension is one of `extensions` (".png" …), most recent first. */
export function recentFor(recent: readonly string[], extensions: readonly string[]): string[] {
  const wanted = new Set(extensions.map((e) => e.toLowerCase()));
  return recent.filter((p) => p && wanted.has(extensionOf(p))).slice(0, RECENT_SHOWN);
}
