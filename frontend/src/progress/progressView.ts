import type { UpdateStatus } from '../bridge/events';

/** What the window shows: the status line and the bar (no `max`: it moves without a figure). */
export interface ProgressView {
  status: string;
  value?: number;
  max?: number;
}

const mb = (n: number) => Math.round(n / 1048576);

/** The view after one of the update helper's statuses; null leaves the window as it is. */
export function progressView(s: UpdateStatus): ProgressView | null {
  if (s.name === 'update:download-progress') {
    const { total, written } = s.data;
    if (typeof total !== 'number' || !(total > 0)) return null;
    // The bar holds its value between 0 and its maximum, and the line reads the bar.
    const value = Math.min(total, Math.max(0, typeof written === 'number' ? written : 0));
    return { status: `Downloading: ${mb(value)} / ${mb(total)} MB`, value, max: total };
  }
  if (s.name === 'update:verifying') return { status: 'Verifying release signature…' };
  if (s.name === 'update:installing') return { status: 'Preparing installation…' };
  return null;
}
