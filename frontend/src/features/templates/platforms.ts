// The platform formats (TikTok, Reels, Shorts, …): the renderer's own table in
// layout.json, with each one's frame, length limit and safe zone. Pure.
import layout from '../../../../src/templates/layout.json';
import type { SafeInsets } from './previews/Previews';

export type Platform = (typeof layout.platforms)[number];

export const PLATFORMS: readonly Platform[] = layout.platforms;

export function platformById(id: string): Platform | undefined {
  return PLATFORMS.find((p) => p.id === id);
}

/** The safe zone on the platform's frame in whole pixels, rounded up as the renderer rounds it. */
export function safeInsets(p: Platform): SafeInsets {
  const px = (share: number, size: number) => Math.max(0, Math.ceil(share * size - 1e-9));
  return { top: px(p.safe.top, p.height), bottom: px(p.safe.bottom, p.height), left: px(p.safe.left, p.width), right: px(p.safe.right, p.width) };
}

/** "45 s", "3 min", "2 min 20 s", "12 h" (the renderer's wording). */
export function spokenSeconds(seconds: number): string {
  const s = Math.round(seconds);
  if (s >= 3600 && s % 3600 === 0) return `${s / 3600} h`;
  if (s >= 60) return s % 60 === 0 ? `${s / 60} min` : `${Math.floor(s / 60)} min ${s % 60} s`;
  return `${s} s`;
}

/** The warning for each ticked platform the video is too long for (the renderer's sentence). */
export function lengthWarnings(ids: readonly string[], seconds: number): string[] {
  const out: string[] = [];
  for (const id of ids) {
    const p = platformById(id);
    if (p && seconds > p.maxSeconds + 1e-6)
      out.push(`The video lasts ${spokenSeconds(seconds)}, longer than ${p.label} allows (${spokenSeconds(p.maxSeconds)}) — shorten it before posting it there`);
  }
  return out;
}

/** The ticked platforms in the table's order, unknown ids dropped. */
export function orderedPlatforms(ids: readonly string[]): string[] {
  return PLATFORMS.filter((p) => ids.includes(p.id)).map((p) => p.id);
}
