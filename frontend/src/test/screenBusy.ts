// Records whether a screen has running work, at each change of the store of
// running work (the modules are imported here, after a test's module reset).

/** The list that the changes of `screen`'s busy state are pushed to (it starts idle). */
export async function recordScreenBusy(screen: string): Promise<boolean[]> {
  const { screenBusy, watchWork } = await import('../shared/runningWork');
  const busy: boolean[] = [];
  watchWork(() => {
    if (screenBusy(screen) !== (busy.at(-1) ?? false)) busy.push(screenBusy(screen));
  });
  return busy;
}
