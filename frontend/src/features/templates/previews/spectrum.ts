// The waveform preview's arithmetic: the analyser window and the bar values.
// Pure, so the rules are tested apart from Web Audio.

/** The analyser's window: 2 to the power ceil(log2(max(32, 2 × barCount))). */
export function fftSizeFor(barCount: number): number {
  return 2 ** Math.ceil(Math.log2(Math.max(32, 2 * barCount)));
}

/** `barCount` levels, each every (bins ÷ barCount)-th bin as a fraction of 255, at least 0.025. */
export function barValues(bins: ArrayLike<number>, barCount: number): number[] {
  const stride = Math.max(1, Math.floor(bins.length / barCount));
  const out: number[] = [];
  for (let i = 0; i < barCount; i++) out.push(Math.max(0.025, (bins[i * stride] ?? 0) / 255));
  return out;
}

/** A bar's height in percent of the frame. */
export function barHeight(value: number, amplitude: number): number {
  return Math.min(100, 5 + value * amplitude * 75);
}

/** A spoke's length in percent (circle mode). */
export function spokeLength(value: number, amplitude: number): number {
  return 10 + Math.min(42, value * amplitude * 32);
}
