import { FileDropZone } from '../../components/FileDropZone/FileDropZone';
import { fileName } from '../../components/format';
import type { IconName } from '../../components/icons/icons';
import { ACCEPT, type FieldSpec, type MediaKind, type TemplateDef } from './definitions';
import { MusicBedControls } from '../../components/MusicBed/MusicBedControls';
import { fieldLabel, fieldShown, fieldStep, musicBedOf, musicBedProps, optionLabel, pickerColor, removeListEntry, setListEntry, setSingleAsset } from './templateMath';
import { SegmentPicker } from './SegmentPicker';
import type { TemplateState } from './useTemplateState';

const ICONS: Record<MediaKind, IconName> = { image: 'image', video: 'video', audio: 'music' };

interface Props {
  def: TemplateDef;
  state: TemplateState;
  /** `group`: changes of one group merge into one undo step while it is open. */
  onChange: (change: (s: TemplateState) => TemplateState, group?: string) => void;
}

/**
 * The property form, one row per schema field of the template; the music
 * bed's fields are one row of the shared music-bed controls, where the first
 * of them stands.
 */
export function PropertyForm({ def, state, onChange }: Props) {
  const setProp = (name: string, value: TemplateState['props'][string]) => onChange((s) => ({ ...s, props: { ...s.props, [name]: value } }), `prop:${name}`);
  const firstBedField = def.fields.find((f) => f.group === 'musicBed')?.name;
  return (
    <div className="tpl-form">
      {def.fields.map((field) => {
        if (field.group === 'musicBed')
          return field.name === firstBedField ? <MusicBedRow key={`${def.id}-musicBed`} def={def} state={state} onChange={onChange} /> : null;
        if (!fieldShown(def, field, state.props, state.assets))
          return field.name === 'secondsPerImage' ? (
            <p key={`${def.id}-${field.name}`} className="tpl-hint" data-field={field.name} data-hidden-reason>
              Seconds per image: set by the song — the pictures share its length.
            </p>
          ) : null;
        return <FieldRow key={`${def.id}-${field.name}`} def={def} field={field} state={state} setProp={setProp} onChange={onChange} />;
      })}
    </div>
  );
}

/**
 * The music bed (Animated Caption: the audio file under the video) or the
 * fades of the template's sound (the waveform), with the Audio editor's
 * controls; shown once there is a sound.
 */
function MusicBedRow({ def, state, onChange }: { def: TemplateDef; state: TemplateState; onChange: Props['onChange'] }) {
  const names = new Set(def.fields.filter((f) => f.group === 'musicBed').map((f) => f.name));
  const music = Boolean(state.assets.audioPath);
  const video = names.has('keepOriginal') && Boolean(state.assets.videoPath);
  if (!music && !video) return null;
  const set = (props: TemplateState['props'], group: string) => onChange((s) => ({ ...s, props: { ...s.props, ...props } }), group);
  const musicPercent = Math.round((typeof state.props.musicVolume === 'number' ? state.props.musicVolume : 1) * 100);
  const seconds = (name: string) => (typeof state.props[name] === 'number' ? (state.props[name] as number) : 0);
  const trim = (name: 'musicStart' | 'musicEnd', v: string) => set({ [name]: Math.min(36000, Math.max(0, Number(v) || 0)) }, `prop:${name}`);
  return (
    <section className="tpl-field tpl-music-bed" data-field="musicBed" aria-label={names.has('keepOriginal') ? 'Music bed' : 'Sound fades'}>
      <span className="tpl-label">{names.has('keepOriginal') ? 'Music bed' : 'Sound'}</span>
      <MusicBedControls
        idPrefix={`tpl-${def.id}`}
        mix={musicBedOf(state.props)}
        onChange={(change) => set(musicBedProps(change), `bed:${Object.keys(change).join(',')}`)}
        video={video}
        music={music}
        fills={['loop', 'silence']}
        {...(names.has('musicVolume') ? { musicPercent, onMusicPercent: (p: number) => set({ musicVolume: p / 100 }, 'prop:musicVolume') } : {})}
      />
      {music && names.has('musicStart') && (
        <div className="music-bed-fades">
          <label className="music-bed-field">
            <span className="music-bed-head">Music from (s)</span>
            <input type="number" min={0} step={0.5} value={seconds('musicStart')} onChange={(e) => trim('musicStart', e.target.value)} aria-label="Music from" />
          </label>
          <label className="music-bed-field">
            <span className="music-bed-head">Music to (s)</span>
            <input type="number" min={0} step={0.5} value={seconds('musicEnd')} onChange={(e) => trim('musicEnd', e.target.value)} aria-label="Music to" aria-describedby={`tpl-${def.id}-music-to-hint`} />
          </label>
          <span className="music-bed-hint" id={`tpl-${def.id}-music-to-hint`}>
            0 plays the music to its end.
          </span>
        </div>
      )}
    </section>
  );
}

/** Marks an asset a render cannot do without. */
function RequiredTag() {
  return <span className="tpl-tag tpl-required">required</span>;
}

function FieldRow({
  def,
  field,
  state,
  setProp,
  onChange,
}: {
  def: TemplateDef;
  field: FieldSpec;
  state: TemplateState;
  setProp: (name: string, value: TemplateState['props'][string]) => void;
  onChange: Props['onChange'];
}) {
  const label = fieldLabel(field);
  const value = state.props[field.name];
  const id = `tpl-field-${field.name}`;
  switch (field.kind) {
    case 'asset': {
      const path = state.assets[field.name] ?? '';
      return (
        <div className="tpl-field" data-field={field.name} data-kind="asset">
          <span className="tpl-label">
            {label} {field.required && <RequiredTag />}
          </span>
          <FileDropZone
            compact
            label={label}
            accept={ACCEPT[field.media]}
            icon={ICONS[field.media]}
            path={path}
            name={path ? fileName(path) : ''}
            onDrop={async (p) => onChange((s) => ({ ...s, ...setSingleAsset(s.props, s.assets, field.name, p) }))}
            onClear={() => onChange((s) => ({ ...s, ...setSingleAsset(s.props, s.assets, field.name, '') }))}
          />
        </div>
      );
    }
    case 'assetList': {
      const list = Array.isArray(value) ? value : [];
      return (
        <div className="tpl-field" data-field={field.name} data-kind="assetList">
          <span className="tpl-label">
            {label} ({list.length}) {field.required && <RequiredTag />}
          </span>
          {list.map((entry, k) => (
            <FileDropZone
              key={`${field.name}-${k}-${entry}`}
              compact
              label={`${label} ${k + 1}`}
              accept={ACCEPT[field.media]}
              icon={ICONS[field.media]}
              path={state.assets[`${field.name}.${k}`] ?? ''}
              name={state.assets[`${field.name}.${k}`] ? fileName(state.assets[`${field.name}.${k}`]) : ''}
              onDrop={async (p) => onChange((s) => ({ ...s, ...setListEntry(s.props, s.assets, field.name, k, p) }))}
              onClear={() => onChange((s) => ({ ...s, ...removeListEntry(s.props, s.assets, field.name, k) }))}
            />
          ))}
          <button type="button" className="tpl-add" onClick={() => setProp(field.name, [...list, ''])}>
            + Add {field.media}
          </button>
        </div>
      );
    }
    case 'color': {
      const shown = typeof value === 'string' && value ? value : field.default;
      return (
        <div className="tpl-field tpl-color" data-field={field.name} data-kind="color">
          <label className="tpl-label" htmlFor={id}>
            {label}
          </label>
          <div className="tpl-color-row">
            <input type="color" aria-label={`${label} picker`} value={pickerColor(value, field.default)} onChange={(e) => setProp(field.name, e.target.value)} />
            <input id={id} type="text" className="tpl-mono" value={shown} onChange={(e) => setProp(field.name, e.target.value)} />
          </div>
        </div>
      );
    }
    case 'choice':
      return (
        <div className="tpl-field" data-field={field.name} data-kind="choice">
          <span className="tpl-label">{label}</span>
          <div className="tpl-segmented" role="group" aria-label={label}>
            {field.options.map((o) => (
              <button key={o} type="button" aria-pressed={value === o} onClick={() => setProp(field.name, o)}>
                {optionLabel(o)}
              </button>
            ))}
          </div>
          {field.hint && <p className="tpl-hint">{field.hint}</p>}
        </div>
      );
    case 'number': {
      const n = typeof value === 'number' && Number.isFinite(value) ? value : field.min;
      return (
        <div className="tpl-field" data-field={field.name} data-kind="number">
          <label className="tpl-label" htmlFor={id}>
            {label} <span className="tpl-value tpl-mono">{n}</span>
          </label>
          <input id={id} type="range" min={field.min} max={field.max} step={fieldStep(field)} value={n} onChange={(e) => setProp(field.name, Number(e.target.value))} />
        </div>
      );
    }
    case 'boolean':
      return (
        <div className="tpl-field tpl-switch-row" data-field={field.name} data-kind="boolean">
          <span className="tpl-label" id={`${id}-label`}>
            {label}
          </span>
          <button type="button" role="switch" aria-checked={value === true} aria-labelledby={`${id}-label`} className="tpl-switch" onClick={() => setProp(field.name, value !== true)}>
            <span className="tpl-switch-knob" />
          </button>
        </div>
      );
    case 'segment': {
      const n = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
      return (
        <SegmentPicker
          path={state.assets[field.asset] ?? ''}
          label={label}
          start={n(state.props.segmentStart)}
          length={n(state.props.segmentLength)}
          onChange={(start, length, group) =>
            onChange((s) => ({ ...s, props: { ...s.props, segmentStart: start, segmentLength: length }, ...(length > 0 ? {} : { duration: def.duration }) }), group)
          }
        />
      );
    }
    case 'text':
    case 'longText': {
      const common = { id, value: typeof value === 'string' ? value : '' };
      return (
        <div className="tpl-field" data-field={field.name} data-kind={field.kind}>
          <label className="tpl-label" htmlFor={id}>
            {label}
          </label>
          {field.kind === 'text' ? (
            <input {...common} type="text" onChange={(e) => setProp(field.name, e.target.value)} />
          ) : (
            <textarea {...common} rows={3} onChange={(e) => setProp(field.name, e.target.value)} />
          )}
        </div>
      );
    }
  }
}
