import { useCallback, useEffect } from 'react';
import { fileName } from '../../components/format';
import { useWork, type WorkCodec } from '../../shared/work';
import type { CaptionState } from './CaptionEditor';
import { MAX_SEGMENT_LENGTH, MAX_SEGMENT_START, TEMPLATES, templateById, type FieldSpec, type PropValue, type Props, type TemplateId } from './definitions';
import { orderedPlatforms } from './platforms';
import { derivedDuration, presetByLabel, TEMPLATE_PRESETS, type Assets } from './templateMath';
import { mediaURL } from '../../bridge/media';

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
  /** Platform formats ticked for the render (ids of the platform table), and the one the previews show. */
  platforms?: string[];
  shown?: string;
  /** The poster's frame in seconds, picked at the playhead; absent: the renderer's choice. */
  posterTime?: number;
}

export interface TemplatesDoc {
  selected: TemplateId;
  states: Record<TemplateId, TemplateState>;
}

export function initialState(id: TemplateId): TemplateState {
  const def = templateById(id);
  const props = def.initial();
  return { props, assets: {}, preset: def.preset, duration: derivedDuration(id, props) ?? def.duration };
}

function allInitial(): TemplatesDoc {
  return { selected: 'TextOverlay', states: Object.fromEntries(TEMPLATES.map((t) => [t.id, initialState(t.id)])) as Record<TemplateId, TemplateState> };
}

const isObj = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === 'object' && !Array.isArray(v);

/** Whether a saved value fits the field it is for. */
function fits(field: FieldSpec, v: unknown): v is PropValue {
  switch (field.kind) {
    case 'text':
    case 'longText':
    case 'color':
    case 'asset':
      return typeof v === 'string';
    case 'number':
      return typeof v === 'number' && Number.isFinite(v) && v >= field.min && v <= field.max;
    case 'choice':
      return typeof v === 'string' && field.options.includes(v);
    case 'boolean':
      return typeof v === 'boolean';
    case 'assetList':
      return Array.isArray(v) && v.every((e) => typeof e === 'string');
    case 'segment':
      return false;
  }
}

const inRange = (v: unknown, max: number): v is number => typeof v === 'number' && Number.isFinite(v) && v >= 0 && v <= max;

function decodeTemplate(id: TemplateId, raw: unknown, problems: string[]): TemplateState {
  const def = templateById(id);
  const out = initialState(id);
  if (raw === undefined) return out;
  if (!isObj(raw)) {
    problems.push(`the ${def.label} settings`);
    return out;
  }
  const props = isObj(raw.props) ? raw.props : {};
  for (const field of def.fields) {
    if (field.kind === 'segment') {
      // Its two properties, each kept when it is in range.
      for (const [name, max] of [['segmentStart', MAX_SEGMENT_START], ['segmentLength', MAX_SEGMENT_LENGTH]] as const) {
        if (!(name in props)) continue;
        if (inRange(props[name], max)) out.props[name] = props[name];
        else problems.push(`${def.label} ${field.label ?? field.name}`);
      }
      continue;
    }
    if (!(field.name in props)) continue;
    const v = props[field.name];
    if (fits(field, v)) out.props[field.name] = v;
    else problems.push(`${def.label} ${field.label ?? field.name}`);
  }
  if (isObj(raw.assets)) for (const [k, v] of Object.entries(raw.assets)) if (typeof v === 'string') out.assets[k] = v;
  if (typeof raw.preset === 'string' && TEMPLATE_PRESETS.some((p) => p.label === raw.preset)) out.preset = raw.preset;
  if (typeof raw.duration === 'number' && raw.duration >= 1 && raw.duration <= 30) out.duration = raw.duration;
  if (typeof raw.posterTime === 'number' && Number.isFinite(raw.posterTime) && raw.posterTime >= 0 && raw.posterTime <= 3600)
    out.posterTime = raw.posterTime;
  if (Array.isArray(raw.platforms)) {
    const ticked = orderedPlatforms(raw.platforms.filter((v): v is string => typeof v === 'string'));
    if (ticked.length > 0) {
      out.platforms = ticked;
      out.shown = typeof raw.shown === 'string' && ticked.includes(raw.shown) ? raw.shown : ticked[0];
    }
  }
  // The length of the caption's video or sound, measured again when it plays.
  if (typeof raw.mediaSeconds === 'number' && Number.isFinite(raw.mediaSeconds) && raw.mediaSeconds >= 0)
    out.mediaSeconds = raw.mediaSeconds;
  out.duration = derivedDuration(id, out.props, out.mediaSeconds ?? 0) ?? out.duration;
  return out;
}

export const templatesCodec: WorkCodec<TemplatesDoc> = {
  initial: allInitial,
  encode: (d) => ({ selected: d.selected, states: d.states }),
  decode(saved) {
    const problems: string[] = [];
    const states = isObj(saved.states) ? saved.states : {};
    const doc = allInitial();
    for (const t of TEMPLATES) doc.states[t.id] = decodeTemplate(t.id, states[t.id], problems);
    if (TEMPLATES.some((t) => t.id === saved.selected)) doc.selected = saved.selected as TemplateId;
    return { state: doc, problems };
  },
};

export function useTemplateState() {
  const work = useWork('templates', templatesCodec);
  const { store, state } = work;
  const { selected } = state;
  const current = state.states[selected];
  const def = templateById(selected);

  /**
   * Applies a change to one template's state (the selected one unless told)
   * and answers the new state. Changes with the same group merge into one
   * undo step while it is open (a slider drag, typing in one field).
   */
  const update = useCallback(
    (change: (s: TemplateState) => TemplateState, group?: string, id?: TemplateId): TemplateState => {
      const key = id ?? store.get().selected;
      store.edit((d) => ({ ...d, states: { ...d.states, [key]: change(d.states[key]) } }), group);
      return store.get().states[key];
    },
    [store],
  );

  /** Like update, but no undo step: what the program measured, not an edit. */
  const patch = useCallback(
    (change: (s: TemplateState) => TemplateState, id?: TemplateId) => {
      const key = id ?? store.get().selected;
      store.patch((d) => ({ ...d, states: { ...d.states, [key]: change(d.states[key]) } }));
    },
    [store],
  );

  const setSelected = useCallback((id: TemplateId) => store.edit((d) => (d.selected === id ? d : { ...d, selected: id })), [store]);

  // A derived duration follows the properties it is made from (not a step of its own).
  useEffect(() => {
    const d = derivedDuration(selected, current.props, current.mediaSeconds ?? 0);
    if (d !== null && Math.abs(d - current.duration) > 0.05)
      store.patch((doc) => ({ ...doc, states: { ...doc.states, [selected]: { ...doc.states[selected], duration: d } } }));
  }, [selected, current.props, current.duration, current.mediaSeconds, store]);

  // Files of restored work are named to the backend again, so that the
  // previews may read them in this run.
  const restoring = work.meta.restoring;
  const { addNotice } = work;
  useEffect(() => {
    if (restoring) return;
    const paths = [...new Set(Object.values(store.get().states).flatMap((s) => Object.values(s.assets)))];
    void Promise.all(
      paths.map((path) =>
        mediaURL(path).then(
          () => null,
          (e) => {
            console.warn('A file of the saved template is not available:', e);
            return fileName(path);
          },
        ),
      ),
    ).then((missing) => {
      const gone = missing.filter((m): m is string => m !== null);
      if (gone.length) addNotice(`These files of your saved templates could not be found: ${gone.join(', ')}.`);
    });
  }, [restoring, store, addNotice]);

  const reset = useCallback(() => update(() => initialState(store.get().selected)), [update, store]);

  return { selected, setSelected, def, current, update, patch, reset, preset: presetByLabel(current.preset), work };
}
