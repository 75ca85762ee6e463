import { FileDropZone } from '../../components/FileDropZone/FileDropZone';
import { fileName } from '../../components/format';
import type { IconName } from '../../components/icons/icons';
import { ACCEPT, type FieldSpec, type MediaKind, type TemplateDef } from './definitions';
import { fieldLabel, fieldStep, optionLabel, pickerColor, removeListEntry, setListEntry, setSingleAsset } from './templateMath';
import type { TemplateState } from './useTemplateState';

const ICONS: Record<MediaKind, IconName> = { image: 'image', video: 'video', audio: 'music' };

interface Props {
  def: TemplateDef;
  state: TemplateState;
  /** `group`: changes of one group merge into one undo step while it is open. */
  onChange: (change: (s: TemplateState) => TemplateState, group?: string) => void;
}

/** The property form, one row per schema field of the template. */
export function PropertyForm({ def, state, onChange }: Props) {
  const setProp = (name: string, value: TemplateState['props'][string]) => onChange((s) => ({ ...s, props: { ...s.props, [name]: value } }), `prop:${name}`);
  return (
    <div className="tpl-form">
      {def.fields.map((field) => (
        <FieldRow key={`${def.id}-${field.name}`} field={field} state={state} setProp={setProp} onChange={onChange} />
      ))}
    </div>
  );
}

/** Marks an asset a render cannot do without. */
function RequiredTag() {
  return <span className="tpl-tag tpl-required">required</span>;
}

function FieldRow({
  field,
  state,
  setProp,
  onChange,
}: {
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
