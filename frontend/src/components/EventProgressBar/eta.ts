// The time-remaining estimate of a long job, from its progress events. Pure:
// the caller passes the clock.

export interface EtaSample {
  at: number; // milliseconds
  percent: number; // 0-100
}

export interface Estimate {
  elapsedSeconds: number;
  /** Seconds left; null until the estimate is stable. */
  remainingSeconds: number | null;
}

/** How many recent estimates must agree, and how closely, before one is shown. */
const AGREEING = 3;
const SPREAD = 0.25;
const MIN_ELAPSED_MS = 1500;

/**
 * Keeps the samples of one job. The estimate is the average rate since the
 * first event; it is shown once the last few estimates lie within 25% of one
 * another and the job has run for a moment, so a burst at the start (FFmpeg
 * reports its first second quickly) shows nothing rather than a wild guess.
 */
export class EtaEstimator {
  private start: EtaSample | null = null;
  private recent: number[] = [];
  private last: EtaSample | null = null;

  reset(): void {
    this.start = null;
    this.recent = [];
    this.last = null;
  }

  add(sample: EtaSample): void {
    const percent = Math.min(100, Math.max(0, sample.percent));
    if (!this.start) {
      this.start = { at: sample.at, percent };
      this.last = this.start;
      return;
    }
    this.last = { at: sample.at, percent };
    const dt = sample.at - this.start.at;
    const dp = percent - this.start.percent;
    if (dt <= 0 || dp <= 0) return;
    this.recent.push(((100 - percent) * dt) / dp / 1000);
    if (this.recent.length > AGREEING) this.recent.shift();
  }

  estimate(now: number): Estimate {
    if (!this.start || !this.last) return { elapsedSeconds: 0, remainingSeconds: null };
    const elapsedSeconds = Math.max(0, (now - this.start.at) / 1000);
    if (this.recent.length < AGREEING || this.last.at - this.start.at < MIN_ELAPSED_MS) return { elapsedSeconds, remainingSeconds: null };
    const lo = Math.min(...this.recent);
    const hi = Math.max(...this.recent);
    if (hi - lo > Math.max(SPREAD * hi, 2)) return { elapsedSeconds, remainingSeconds: null };
    // Time has passed since the last event; count it off, but never below zero.
    const sinceLast = (now - this.last.at) / 1000;
    return { elapsedSeconds, remainingSeconds: Math.max(0, this.recent[this.recent.length - 1] - sinceLast) };
  }
}
