// The work the front end knows to be running (exports, template renders,
// generations), so that an action that ends the program — installing an
// update — can name what it would stop and ask first.

const running = new Map<number, string>();
let next = 0;

/** Marks `label` as running; the returned function ends it (calling it twice is harmless). */
export function beginWork(label: string): () => void {
  const id = ++next;
  running.set(id, label);
  return () => {
    running.delete(id);
  };
}

/** What runs now, each label once, oldest first. */
export function runningWork(): string[] {
  return [...new Set(running.values())];
}
