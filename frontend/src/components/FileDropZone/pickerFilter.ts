/** The accepted types of a drop zone: a media pattern mapped to extensions with their dots. */
export type AcceptMap = Record<string, readonly string[]>;

/** All accepted extensions, lower-cased, in order. */
export function acceptedExtensions(accept: AcceptMap): string[] {
  return Object.values(accept).flatMap((list) => list.map((e) => e.toLowerCase()));
}

/** The picker filter: the label, a space and the extensions as "*.ext" joined by ";" in parentheses. */
export function pickerFilter(label: string, accept: AcceptMap): string {
  return `${label} (${acceptedExtensions(accept)
    .map((e) => `*${e}`)
    .join(';')})`;
}
