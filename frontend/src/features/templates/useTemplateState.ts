import { useCallback, useEffect, useRef, useState } from 'react';
import { TEMPLATES, templateById, type Props, type TemplateId } from './definitions';
import type { CaptionState } from './CaptionEditor';
import { derivedDuration, presetByLabel, type Assets } from './templateMath';

/** One template's edits; each template keeps its own while the user switches. */
export interface TemplateState {
  props: Props;
  assets: Assets;
  preset: string;
  duration: number;
  /** Animated Caption: the length of its video or sound (0 when none or not known yet). */
  mediaSeconds?: number;
  /** Animated Caption: captions from the speech. */
  captions?: CaptionState;
}

export function initialState(id: TemplateId): TemplateState {
  const def = templateById(id);
  const props = def.initial();
  return { props, assets: {}, preset: def.preset, duration: derivedDuration(id, props) ?? def.duration };
}

function allInitial(): Record<TemplateId, TemplateState> {
  return Object.fromEntries(TEMPLATES.map((t) => [t.id, initialState(t.id)])) as Record<TemplateId, TemplateState>;
}

export function useTemplateState() {
  const [selected, setSelected] = useState<TemplateId>('TextOverlay');
  const [states, setStates] = useState(allInitial);
  // The latest states, updated at once, so that several files dropped together
  // each see where the previous one went.
  const latest = useRef(states);
  const current = states[selected];
  const def = templateById(selected);

  /** Applies a change to one template's state (the selected one unless told) and answers the new state. */
  const update = useCallback(
    (change: (s: TemplateState) => TemplateState, id?: TemplateId): TemplateState => {
      const key = id ?? selected;
      const next = change(latest.current[key]);
      latest.current = { ...latest.current, [key]: next };
      setStates(latest.current);
      return next;
    },
    [selected],
  );

  // A derived duration follows the properties it is made from.
  useEffect(() => {
    const d = derivedDuration(selected, current.props, current.mediaSeconds ?? 0);
    if (d !== null && Math.abs(d - current.duration) > 0.05) update((s) => ({ ...s, duration: d }));
  }, [selected, current.props, current.duration, current.mediaSeconds, update]);

  const reset = useCallback(() => update(() => initialState(selected)), [update, selected]);

  return { selected, setSelected, def, current, update, reset, preset: presetByLabel(current.preset) };
}
