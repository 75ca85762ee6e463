// Small controls shared by the AI screen and the editors' AI Refine panel.
// Every outside text (prompts, model names and descriptions, provider errors)
// is rendered as React text, never as HTML.
import { useId, useState, type ReactNode } from 'react';
import { EventProgressBar } from '../EventProgressBar/EventProgressBar';
import type { Generation } from './useGeneration';
import './ai.css';
import type { ProgressEventName } from '../../bridge/events';

type GenerationEventName = Extract<ProgressEventName, 'genai:progress' | 'omni:progress' | 'runway:progress'>;

/**
 * A label above its control, tied by id (not by nesting, which would put the
 * control's value into its accessible name).
 */
export function Labeled({ label, children }: { label: string; children: (id: string) => ReactNode }) {
  const id = useId();
  return (
    <>
      <label className="ai-label" htmlFor={id}>
        {label}
      </label>
      {children(id)}
    </>
  );
}

interface PromptProps {
  label: string;
  value: string;
  onChange: (v: string) => void;
  placeholder?: string;
  max?: number;
  negative?: { value: string; onChange: (v: string) => void } | null;
  disabled?: boolean;
  rows?: number;
}

/** A text area with its character counter and, where given, the negative-prompt toggle. */
export function PromptInput({ label, value, onChange, placeholder = 'Describe what you want to generate...', max = 2000, negative, disabled, rows = 3 }: PromptProps) {
  const [showNegative, setShowNegative] = useState(false);
  return (
    <div className="ai-field">
      <Labeled label={label}>
        {(id) => <textarea id={id} rows={rows} value={value} maxLength={max} placeholder={placeholder} disabled={disabled} onChange={(e) => onChange(e.target.value.slice(0, max))} />}
      </Labeled>
      <div className="ai-prompt-foot">
        {negative && (
          <button type="button" className="ai-link" aria-expanded={showNegative} onClick={() => setShowNegative((s) => !s)}>
            Negative prompt
          </button>
        )}
        <span className="ai-counter">
          {value.length}/{max}
        </span>
      </div>
      {negative && showNegative && (
        <textarea rows={2} aria-label="Negative prompt" value={negative.value} placeholder="Things to avoid in the generation..." disabled={disabled} onChange={(e) => negative.onChange(e.target.value)} />
      )}
    </div>
  );
}

export const DEFAULT_RATIOS = ['1:1', '16:9', '9:16', '4:3', '3:4'];

export interface Choice<T> {
  label: string;
  value: T;
  disabled?: boolean;
}

/** A row of buttons, one per option, the current one pressed; `group` names the row for assistive technology. */
export function ChoiceButtons<T extends string | number>({
  options,
  value,
  onChange,
  disabled,
  group,
}: {
  options: readonly Choice<T>[];
  value: T;
  onChange: (v: T) => void;
  disabled?: boolean;
  group?: string;
}) {
  return (
    <div className="ai-buttons" role={group ? 'group' : undefined} aria-label={group}>
      {options.map((o) => (
        <button key={o.value} type="button" className="ai-choice" aria-pressed={o.value === value} disabled={disabled || o.disabled} onClick={() => onChange(o.value)}>
          {o.label}
        </button>
      ))}
    </div>
  );
}

/** A labelled row of choice buttons. */
export function ChoiceField<T extends string | number>({
  label,
  ...row
}: {
  label: string;
  options: readonly Choice<T>[];
  value: T;
  onChange: (v: T) => void;
  disabled?: boolean;
}) {
  return (
    <div className="ai-field" role="group" aria-label={label}>
      <span className="ai-label-text">{label}</span>
      <ChoiceButtons {...row} />
    </div>
  );
}

/** The aspect-ratio row; the default options are the common ratios. */
export function AspectRatioSelector({
  value,
  onChange,
  options = DEFAULT_RATIOS.map((r) => ({ label: r, value: r })),
  disabled,
  label = 'Aspect Ratio',
}: {
  value: string;
  onChange: (v: string) => void;
  options?: Choice<string>[];
  disabled?: boolean;
  label?: string;
}) {
  return <ChoiceField label={label} options={options} value={value} onChange={onChange} disabled={disabled} />;
}

/** While a generation runs: its progress bar, the status line and Cancel. */
export function GenerationProgress({ gen, eventName }: { gen: Generation; eventName: GenerationEventName }) {
  return (
    <div className="ai-progress" aria-live="polite">
      <EventProgressBar eventName={eventName} label="Generation progress" />
      {gen.status && <p className="ai-status">{gen.status}</p>}
      <button type="button" className="btn-secondary ai-cancel" disabled={gen.cancelling} onClick={gen.cancel}>
        {gen.cancelling ? 'Cancelling…' : 'Cancel'}
      </button>
    </div>
  );
}

/** The error line. */
export function ErrorLine({ text }: { text: string }) {
  if (!text) return null;
  return (
    <p className="ai-error" role="alert">
      {text}
    </p>
  );
}

/** The progress event of a service's generations. */
export function progressEventOf(service: 'GenAIService' | 'RunwayService', omni = false): GenerationEventName {
  if (service === 'RunwayService') return 'runway:progress';
  return omni ? 'omni:progress' : 'genai:progress';
}
