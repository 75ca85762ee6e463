// Runway ratios are pixel sizes ("1280:720"); the selectors show them by a
// friendly name and offer one option per name.

const KNOWN: Record<string, string> = {};
for (const [label, sizes] of Object.entries({
  '16:9': ['1280:720', '1360:768', '1920:1080'],
  '9:16': ['720:1280', '768:1360', '1080:1920'],
  '1:1': ['1024:1024', '1080:1080', '720:720', '960:960'],
  '4:3': ['1104:832', '960:720', '1168:880', '1440:1080'],
  '3:4': ['832:1104', '720:960', '1080:1440'],
  '21:9': ['1808:768', '2112:912', '1680:720', '1584:672'],
})) {
  for (const s of sizes) KNOWN[s] = label;
}

function gcd(a: number, b: number): number {
  while (b) [a, b] = [b, a % b];
  return a;
}

function parse(ratio: string): [number, number] | null {
  const m = /^(\d+):(\d+)$/.exec(ratio);
  if (!m) return null;
  const w = Number(m[1]);
  const h = Number(m[2]);
  return w > 0 && h > 0 ? [w, h] : null;
}

/** The friendly name of a W:H pixel ratio; other text unchanged. */
export function ratioLabel(ratio: string): string {
  if (KNOWN[ratio]) return KNOWN[ratio];
  const p = parse(ratio);
  if (!p) return ratio;
  const g = gcd(p[0], p[1]);
  return `${p[0] / g}:${p[1] / g}`;
}

export interface RatioOption {
  label: string;
  value: string;
}

/** One option per label, in first-seen order; of several, the widest wins. */
export function ratioOptions(ratios: readonly string[]): RatioOption[] {
  const out: RatioOption[] = [];
  for (const r of ratios) {
    const label = ratioLabel(r);
    const at = out.findIndex((o) => o.label === label);
    if (at < 0) out.push({ label, value: r });
    else if ((parse(r)?.[0] ?? 0) > (parse(out[at].value)?.[0] ?? 0)) out[at] = { label, value: r };
  }
  return out;
}

/** The chosen ratio when offered, else the first offered, else the fallback. */
export function pickRatio(chosen: string, options: readonly RatioOption[], fallback: string): string {
  if (options.some((o) => o.value === chosen)) return chosen;
  return options[0]?.value ?? fallback;
}
