// The Runway settings of the video panel: model, ratio, duration, seed and
// the cost estimate.
import type { RunwayModel } from '../../bridge/records';
import { AspectRatioSelector, Labeled } from '../../components/ai/controls';
import { pickRatio, ratioOptions } from '../../components/ai/ratios';
import { SeedField } from './ImagePanel';
import { BalanceLine, ModelSelect } from './parts';
import type { VideoMode } from './videoRules';

export interface RunwaySettings {
  model: string;
  ratio: string;
  duration: number;
  seed: number;
}

export const RUNWAY_DEFAULTS: RunwaySettings = { model: 'gen4.5', ratio: '1280:720', duration: 5, seed: 0 };

/**
 * What the chosen model allows: whether it needs an image (then the mode is
 * image to video), its ratios (the text-only ones without a source image),
 * the ratio and duration within them.
 */
export function runwayChoices(settings: RunwaySettings, models: RunwayModel[], active: boolean, mode: VideoMode, hasSource: boolean) {
  const model = models.find((m) => m.id === settings.model) ?? models[0];
  const needsImage = active && !!model?.requiresImage;
  const effectiveMode: VideoMode = needsImage ? 'image-to-video' : mode;
  const textOnly = !!model?.supportsTextOnly && (effectiveMode === 'text-to-video' || !hasSource) && model.ratiosTextOnly.length > 0;
  const ratios = ratioOptions(textOnly ? model.ratiosTextOnly : (model?.ratios ?? []));
  const ratio = pickRatio(settings.ratio, ratios, '1280:720');
  const max = model && model.maxDuration > 0 ? model.maxDuration : 10;
  const duration = Math.min(Math.max(2, settings.duration), max);
  return { model, needsImage, effectiveMode, ratios, ratio, max, duration };
}

interface Props {
  value: RunwaySettings;
  onChange: (next: RunwaySettings) => void;
  models: RunwayModel[];
  choices: ReturnType<typeof runwayChoices>;
  balance: number | null;
  disabled: boolean;
}

export function RunwayForm({ value, onChange, models, choices, balance, disabled }: Props) {
  const { model, ratios, ratio, max, duration } = choices;
  return (
    <>
      {models.length > 0 && (
        <ModelSelect
          value={model?.id ?? ''}
          models={models.map((m) => ({ id: m.id, label: `${m.name} (${m.creditsPerSec} credits/s)` }))}
          disabled={disabled}
          onChange={(id) => onChange({ ...value, model: id })}
        />
      )}
      {ratios.length > 0 && <AspectRatioSelector value={ratio} onChange={(r) => onChange({ ...value, ratio: r })} options={ratios} disabled={disabled} />}
      <div className="ai-field">
        <Labeled label={`Duration: ${duration}s`}>
          {(id) => (
          <input id={id} type="range" min={2} max={max} step={1} value={duration} disabled={disabled} onChange={(e) => onChange({ ...value, duration: Number(e.target.value) })} />
          )}
        </Labeled>
      </div>
      <SeedField seed={value.seed} onChange={(seed) => onChange({ ...value, seed })} disabled={disabled} />
      <BalanceLine balance={balance} cost={model ? `Estimated cost: ${model.creditsPerSec * duration} credits` : ''} />
    </>
  );
}
