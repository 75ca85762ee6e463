// Small text helpers shared by the screens.

/** The text after the last '/' or '\' of a path; the whole path when that is empty. */
export function fileName(path: string): string {
  const name = path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);
  return name || path;
}

/** The extension of a file name, lower-cased, with its dot ("" when none). */
export function extensionOf(name: string): string {
  const base = fileName(name);
  const dot = base.lastIndexOf('.');
  return dot > 0 ? base.slice(dot).toLowerCase() : '';
}

/** Whole minutes, a colon and two-digit whole seconds: 187.4 → "3:07". */
export function formatDuration(seconds: number): string {
  const s = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

/** Two-digit minutes, a colon and seconds with one decimal padded to four: 65.3 → "01:05.3". */
export function formatClock(seconds: number): string {
  const tenths = Number.isFinite(seconds) && seconds > 0 ? Math.round(seconds * 10) : 0;
  const minutes = Math.floor(tenths / 600);
  const rest = (tenths - minutes * 600) / 10;
  return `${String(minutes).padStart(2, '0')}:${rest.toFixed(1).padStart(4, '0')}`;
}

/** A length of time for the progress line: "42 s", "3 min 05 s", "1 h 02 min". */
export function formatSpan(seconds: number): string {
  const s = Math.max(0, Math.round(seconds));
  if (s < 60) return `${s} s`;
  if (s < 3600) return `${Math.floor(s / 60)} min ${String(s % 60).padStart(2, '0')} s`;
  return `${Math.floor(s / 3600)} h ${String(Math.floor((s % 3600) / 60)).padStart(2, '0')} min`;
}

/** Bytes as whole megabytes (1048576 bytes each), for limits in messages. */
export function formatMegabytes(bytes: number): string {
  return `${Math.floor(bytes / 1048576)} MB`;
}

/**
 * A piece of a file name: lower-case ASCII, accents dropped, runs of anything
 * else as one "-" ("Beach Day" → "beach-day"), so that it is a valid name everywhere.
 */
export function slug(text: string): string {
  return text
    .normalize('NFKD')
    .replace(/[\u0300-\u036f]/g, '')
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-+|-+$/g, '');
}

/** A file name without its extension. */
export function stemOf(name: string): string {
  const base = fileName(name);
  const dot = base.lastIndexOf('.');
  return dot > 0 ? base.slice(0, dot) : base;
}

/**
 * The name an export is offered under: the input's name and what was made of
 * it, as one slug with ".mp4" ("beach.jpg" + "9:16" → "beach-9x16.mp4").
 */
export function suggestedFileName(input: string, what: string, fallback = 'video'): string {
  const parts = [slug(stemOf(input)), slug(what.replace(/:/g, 'x'))].filter(Boolean);
  return `${(parts.join('-') || fallback).slice(0, 80).replace(/-+$/, '')}.mp4`;
}
