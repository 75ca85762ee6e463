// The packaged notices text, fetched once and then held for the life of the page.

export const NOTICES_LOADING = 'Loading packaged notices…';
export const NOTICES_UNAVAILABLE = 'Notices are unavailable. Please reinstall the application.';

let held: Promise<string> | null = null;

/** The notices text; the first call fetches it, later calls share that answer (there is no retry). */
export function loadNotices(fetcher: typeof fetch = fetch): Promise<string> {
  if (!held) {
    held = fetcher('/legal/THIRD_PARTY_NOTICES.txt')
      .then((r) => (r.ok ? r.text() : NOTICES_UNAVAILABLE))
      .catch(() => NOTICES_UNAVAILABLE);
  }
  return held;
}

/** For tests: forget the held text. */
export function forgetNoticesForTest(): void {
  held = null;
}
