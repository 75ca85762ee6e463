// The Google Veo settings of the video panel: aspect ratio, duration and model.
import { useEffect } from 'react';
import type { VideoModel } from '../../bridge/records';
import { AspectRatioSelector, ChoiceField } from '../../components/ai/controls';
import { ModelSelect } from './parts';
import { pickDuration } from './videoRules';

const VEO_FALLBACK = [
  { id: 'veo-3.1-generate-preview', name: 'Veo 3.1' },
  { id: 'veo-3.1-fast-generate-preview', name: 'Veo 3.1 Fast' },
];
const OMNI_MODEL = 'gemini-omni-flash';

export interface VeoSettings {
  aspect: string;
  duration: number;
  model: string;
}

export const VEO_DEFAULTS: VeoSettings = { aspect: '16:9', duration: 8, model: 'veo-3.1-generate-preview' };

/** The Veo models of the list (Omni has its own form), and the durations the chosen one offers. */
export function veoChoices(settings: VeoSettings, googleVideoModels: VideoModel[]) {
  const models = googleVideoModels.filter((m) => m.id !== OMNI_MODEL);
  const current = models.find((m) => m.id === settings.model);
  const durations = current && current.durations.length > 0 ? current.durations : [4, 6, 8];
  return { models, durations, duration: pickDuration(settings.duration, durations) };
}

interface Props {
  value: VeoSettings;
  onChange: (next: VeoSettings) => void;
  googleVideoModels: VideoModel[];
  disabled: boolean;
}

export function VeoForm({ value, onChange, googleVideoModels, disabled }: Props) {
  const { models, durations, duration } = veoChoices(value, googleVideoModels);
  useEffect(() => {
    if (models.length > 0 && !models.some((m) => m.id === value.model)) onChange({ ...value, model: models[0].id });
  }, [models, value, onChange]);
  return (
    <>
      <AspectRatioSelector value={value.aspect} onChange={(aspect) => onChange({ ...value, aspect })} options={['16:9', '9:16'].map((r) => ({ label: r, value: r }))} disabled={disabled} />
      <ChoiceField
        label="Duration"
        options={durations.map((d) => ({ label: `${d}s`, value: d }))}
        value={duration}
        onChange={(d) => onChange({ ...value, duration: d })}
        disabled={disabled}
      />
      <ModelSelect
        value={value.model}
        models={(models.length > 0 ? models : VEO_FALLBACK).map((m) => ({ id: m.id, label: m.name }))}
        disabled={disabled}
        onChange={(model) => onChange({ ...value, model })}
      />
    </>
  );
}
