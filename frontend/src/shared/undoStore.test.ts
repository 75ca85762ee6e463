import { describe, expect, it } from 'vitest';
import { createUndoStore, HISTORY_LIMIT } from './undoStore';

describe('the undo store', () => {
  it('records edits, merges an open group, and keeps patches out of the history', () => {
    const s = createUndoStore({ n: 0, loaded: false });
    s.edit((x) => ({ ...x, n: 1 }));
    s.edit((x) => ({ ...x, n: 2 }), 'drag');
    s.edit((x) => ({ ...x, n: 3 }), 'drag');
    s.closeGroup();
    s.edit((x) => ({ ...x, n: 4 }), 'drag');
    s.patch((x) => ({ ...x, loaded: true }));
    const steps: number[] = [];
    while (s.undo()) steps.push(s.get().n);
    expect(steps).toEqual([3, 1, 0]);
    expect(s.canUndo()).toBe(false);
    const again: number[] = [];
    while (s.redo()) again.push(s.get().n);
    // The patch made to the present before the undo comes back with its step.
    expect(again).toEqual([1, 3, 4]);
    expect(s.get().loaded).toBe(true);
  });

  it('drops the redo steps on a new edit, ignores edits that change nothing, and keeps carried fields', () => {
    const s = createUndoStore({ n: 0, message: '' }, (present, restored) => ({ ...restored, message: present.message }));
    s.edit((x) => ({ ...x, n: 1 }));
    s.edit((x) => x);
    s.patch((x) => ({ ...x, message: 'shown' }));
    s.undo();
    expect(s.get()).toEqual({ n: 0, message: 'shown' });
    s.edit((x) => ({ ...x, n: 5 }));
    expect(s.canRedo()).toBe(false);
    s.reset({ n: 9, message: '' });
    expect([s.canUndo(), s.canRedo(), s.edits()]).toEqual([false, false, 0]);
  });

  it(`keeps the last ${HISTORY_LIMIT} steps`, () => {
    const s = createUndoStore(0);
    for (let i = 1; i <= HISTORY_LIMIT + 20; i++) s.edit(() => i);
    let undone = 0;
    while (s.undo()) undone++;
    expect(undone).toBe(HISTORY_LIMIT);
    expect(s.get()).toBe(20);
  });
});
