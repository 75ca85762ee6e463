// What the queue screen says about an item: its state and its times.
import type { QueueItem } from '../../bridge/records';
import { formatSpan } from '../../components/format';

export function stateText(item: QueueItem): string {
  switch (item.state) {
    case 'queued':
      return 'Waiting';
    case 'running':
      return `Rendering ${Math.round(item.progress * 100)}%`;
    case 'done':
      return 'Done';
    case 'failed':
      return 'Failed';
    case 'cancelled':
      return 'Cancelled';
    case 'interrupted':
      return 'Interrupted';
    default:
      return item.state;
  }
}

/** "4 s elapsed, about 10 s left" while running; the time taken once done. */
export function timeText(item: QueueItem): string {
  if (item.state === 'running') {
    const left = item.remaining >= 0 ? `, about ${formatSpan(item.remaining)} left` : '';
    return `${formatSpan(item.elapsed)} elapsed${left}`;
  }
  if (item.state === 'done') return `took ${formatSpan(item.elapsed)}`;
  return '';
}

export const isActive = (item: QueueItem) => item.state === 'queued' || item.state === 'running';
export const isFinished = (item: QueueItem) => !isActive(item);
