// The window's batch queue as the page knows it, held above the screens: the
// items QueueService reports ("queue:changed", and List at the start), its
// actions, and each running item in the one store of running work.
import { createContext, useCallback, useContext, useEffect, useRef, useState, type ReactNode } from 'react';
import { call, errorText } from '../bridge/bridge';
import type { QueueItem, QueueRequest } from '../bridge/records';
import { useBackendEvent } from '../bridge/useBackendEvent';
import { beginWork } from './runningWork';

export interface Queue {
  items: QueueItem[];
  /** The last action's failure, as a sentence; "" when none. */
  error: string;
  /** What happened to the queue kept from the last session; "" when it was read as it was. */
  notice: string;
  addFiles: (paths: string[]) => Promise<void>;
  addRequests: (requests: QueueRequest[]) => Promise<void>;
  cancel: (id: number) => void;
  cancelAll: () => void;
  retry: (id: number) => void;
  clearFinished: () => void;
}

const QueueContext = createContext<Queue | null>(null);

export function QueueProvider({ children }: { children: ReactNode }) {
  const [items, setItems] = useState<QueueItem[]>([]);
  const [error, setError] = useState('');
  const [notice, setNotice] = useState('');
  const ended = useRef(new Map<number, () => void>());

  useEffect(() => {
    call('QueueService', 'List')
      .then(setItems)
      .catch(() => {});
    call('QueueService', 'Notice')
      .then(setNotice)
      .catch(() => {});
  }, []);
  useBackendEvent('queue:changed', (data) => setItems(data.items));

  // Running items are running work; anything else ends it.
  useEffect(() => {
    const running = new Set(items.filter((i) => i.state === 'running').map((i) => i.id));
    for (const item of items)
      if (running.has(item.id) && !ended.current.has(item.id)) ended.current.set(item.id, beginWork(`Queue: ${item.label}`));
    for (const [id, end] of ended.current)
      if (!running.has(id)) {
        end();
        ended.current.delete(id);
      }
  }, [items]);
  useEffect(() => () => ended.current.forEach((end) => end()), []);

  const act = useCallback(async (action: () => Promise<unknown>) => {
    setError('');
    try {
      await action();
    } catch (e) {
      setError(errorText(e));
    }
  }, []);
  const value: Queue = {
    items,
    error,
    notice,
    addFiles: (paths) => act(() => call('QueueService', 'AddFiles', paths)),
    addRequests: (requests) => act(() => call('QueueService', 'AddRequests', requests)),
    cancel: (id) => void act(() => call('QueueService', 'Cancel', id)),
    cancelAll: () => void act(() => call('QueueService', 'CancelAll')),
    retry: (id) => void act(() => call('QueueService', 'Retry', id)),
    clearFinished: () => void act(() => call('QueueService', 'ClearFinished')),
  };
  return <QueueContext.Provider value={value}>{children}</QueueContext.Provider>;
}

export function useQueue(): Queue {
  const q = useContext(QueueContext);
  if (!q) throw new Error('useQueue needs the QueueProvider of the frame');
  return q;
}
