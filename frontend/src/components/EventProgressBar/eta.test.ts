import { describe, expect, it } from 'vitest';
import { EtaEstimator } from './eta';

function run(samples: [number, number][], now: number) {
  const e = new EtaEstimator();
  for (const [at, percent] of samples) e.add({ at, percent });
  return e.estimate(now);
}

describe('EtaEstimator', () => {
  it.each([
    ['nothing yet', [], 0, 0, null],
    ['one event', [[0, 0]], 500, 0.5, null],
    ['too early', [[0, 0], [200, 1], [400, 2], [600, 3]], 600, 0.6, null],
    ['a steady rate: 10 %/s', [[0, 0], [1000, 10], [2000, 20], [3000, 30]], 3000, 3, 7],
    ['time since the last event counts off', [[0, 0], [1000, 10], [2000, 20], [3000, 30]], 4000, 4, 6],
    ['an erratic rate stays hidden', [[0, 0], [1000, 40], [2000, 42], [3000, 44]], 3000, 3, null],
    ['a job that has not moved', [[0, 0], [1000, 0], [2000, 0], [3000, 0]], 3000, 3, null],
  ] as [string, [number, number][], number, number, number | null][])('%s', (_n, samples, now, elapsed, remaining) => {
    const est = run(samples, now);
    expect(est.elapsedSeconds).toBeCloseTo(elapsed);
    if (remaining === null) expect(est.remainingSeconds).toBeNull();
    else expect(est.remainingSeconds).toBeCloseTo(remaining);
  });

  it('never estimates below zero and clamps percentages', () => {
    expect(run([[0, 0], [1000, 50], [2000, 100], [3000, 150]], 60000).remainingSeconds).toBe(0);
  });
});
