import { useEffect, useState } from 'react';
import { call } from '../../bridge/bridge';
import type { GenAIResult, ImageGenOpts, ImageModel, RunwayImageModel } from '../../bridge/records';
import type { KeyFlags } from '../../shared/keyStatus';
import { useHandoffs } from '../../shared/providers';
import { AspectRatioSelector, ChoiceButtons, ChoiceField, ErrorLine, GenerationProgress, Labeled, PromptInput, progressEventOf } from '../../components/ai/controls';
import { pickRatio, ratioOptions } from '../../components/ai/ratios';
import type { Generation } from '../../components/ai/useGeneration';
import { KeyRequiredCard } from './KeyRequiredCard';
import { ImageResults } from './Results';
import { BalanceLine, ModelSelect, ProviderButton, SourceImageField, type ChosenFile } from './parts';

export type ImageMode = 'text-to-image' | 'edit' | 'variation';
const PLACEHOLDERS: Record<ImageMode, string> = {
  'text-to-image': 'A serene landscape with mountains at golden hour...',
  edit: 'Describe the changes you want to make...',
  variation: 'Optionally guide the variation...',
};

/** The most results a model allows (4 when unknown). */
export function maxResultsOf(model: ImageModel | undefined): number {
  return model && model.maxResults > 0 ? Math.min(4, model.maxResults) : 4;
}

interface Props {
  gen: Generation;
  flags: KeyFlags;
  openForm: () => void;
  googleModels: ImageModel[];
  runwayModels: RunwayImageModel[];
  balance: number | null;
  refreshBalance: () => void;
}

export function ImagePanel({ gen, flags, openForm, googleModels, runwayModels, balance, refreshBalance }: Props) {
  const { offerImage } = useHandoffs();
  const [provider, setProvider] = useState<'google' | 'runway'>('google');
  const [mode, setMode] = useState<ImageMode>('text-to-image');
  const [prompt, setPrompt] = useState('');
  const [negative, setNegative] = useState('');
  const [aspect, setAspect] = useState('1:1');
  const [count, setCount] = useState(1);
  const [model, setModel] = useState('gemini-3.1-flash-image');
  const [source, setSource] = useState<ChosenFile | null>(null);
  const [results, setResults] = useState<GenAIResult[]>([]);
  const [resultPrompt, setResultPrompt] = useState('');
  const [runwayModel, setRunwayModel] = useState('gen4_image');
  const [runwayRatio, setRunwayRatio] = useState('1920:1080');
  const [seed, setSeed] = useState(0);

  // A chosen model missing from the loaded list gives way to the first.
  useEffect(() => {
    if (googleModels.length > 0 && !googleModels.some((m) => m.id === model)) setModel(googleModels[0].id);
  }, [googleModels, model]);
  const current = googleModels.find((m) => m.id === model);
  const max = maxResultsOf(current);
  useEffect(() => {
    if (count > max) setCount(max);
  }, [count, max]);

  const runwayCurrent = runwayModels.find((m) => m.id === runwayModel) ?? runwayModels[0];
  const runwayRatios = ratioOptions(runwayCurrent?.ratios ?? []);
  const ratio = pickRatio(runwayRatio, runwayRatios, '1920:1080');

  const hasKey = provider === 'google' ? flags.google === true : flags.runway === true;
  const canGenerate = hasKey && (mode === 'text-to-image' ? prompt.trim() !== '' : source !== null);

  function generate() {
    setResults([]);
    const usedPrompt = prompt;
    if (provider === 'runway') {
      void gen.run(
        'RunwayService',
        () => call('RunwayService', 'GenerateImage', { model: runwayCurrent?.id ?? runwayModel, promptText: prompt, ratio, seed, referenceImagePath: '' }),
        (path) => {
          refreshBalance();
          setResultPrompt(usedPrompt);
          setResults([{ filePath: path, mimeType: 'image/png' }]);
        },
        'Generation failed',
      );
      return;
    }
    const opts: ImageGenOpts = { model: mode === 'text-to-image' ? model : '', aspectRatio: aspect, numResults: count, negativePrompt: negative, outputFormat: 'png' };
    const task =
      mode === 'text-to-image'
        ? () => call('GenAIService', 'GenerateImage', prompt, opts)
        : mode === 'edit'
          ? () => call('GenAIService', 'EditImage', source?.path ?? '', prompt, '', opts)
          : () => call('GenAIService', 'GenerateImageVariation', source?.path ?? '', prompt, opts);
    void gen.run(
      'GenAIService',
      task,
      (list) => {
        setResultPrompt(usedPrompt);
        setResults(list);
      },
      'Generation failed',
    );
  }

  return (
    <div className="ai-panel" data-panel="image">
      <div className="ai-buttons" role="group" aria-label="Image provider">
        <ProviderButton label="Google" pressed={provider === 'google'} noKey={flags.google !== true} disabled={gen.busy} onClick={() => setProvider('google')} />
        <ProviderButton
          label="Runway"
          pressed={provider === 'runway'}
          noKey={flags.runway !== true}
          disabled={gen.busy}
          onClick={() => {
            setProvider('runway');
            setMode('text-to-image');
          }}
        />
      </div>
      {!hasKey ? (
        <KeyRequiredCard
          provider={provider}
          line={provider === 'google' ? 'Google API key required for Google image generation.' : 'Runway API key required for Runway image generation.'}
          onEnter={openForm}
        />
      ) : (
        <>
          {provider === 'google' && (
            <ChoiceButtons
              group="Image mode"
              options={[
                { label: 'Text to Image', value: 'text-to-image' },
                { label: 'Edit', value: 'edit' },
                { label: 'Variation', value: 'variation' },
              ]}
              value={mode}
              onChange={setMode}
              disabled={gen.busy}
            />
          )}
          {provider === 'google' && mode !== 'text-to-image' && (
            <SourceImageField label="Source Image" source={source} onChange={setSource} />
          )}
          <PromptInput
            label={mode === 'variation' ? 'Prompt (optional)' : 'Prompt'}
            value={prompt}
            onChange={setPrompt}
            placeholder={PLACEHOLDERS[mode]}
            negative={provider === 'google' ? { value: negative, onChange: setNegative } : null}
            disabled={gen.busy}
          />
          {provider === 'google' ? (
            <>
              {mode === 'text-to-image' && googleModels.length > 0 && (
                <ModelSelect value={model} models={googleModels.map((m) => ({ id: m.id, label: m.name }))} disabled={gen.busy} onChange={setModel}>
                  {current?.description && <p className="ai-note">{current.description}</p>}
                </ModelSelect>
              )}
              {mode !== 'text-to-image' && <p className="ai-note">Powered by Gemini 3.1 Flash Image. Mask channel is not used — describe the change in the prompt.</p>}
              <AspectRatioSelector value={aspect} onChange={setAspect} disabled={gen.busy || mode !== 'text-to-image'} />
              <ChoiceField
                label="Results"
                options={[1, 2, 3, 4].map((n) => ({ label: String(n), value: n, disabled: n > max }))}
                value={count}
                onChange={setCount}
                disabled={gen.busy}
              />
            </>
          ) : (
            <>
              {runwayModels.length > 0 && (
                <ModelSelect
                  value={runwayCurrent?.id ?? ''}
                  models={runwayModels.map((m) => ({ id: m.id, label: `${m.name} (${m.creditsPerGen} credits)` }))}
                  disabled={gen.busy}
                  onChange={setRunwayModel}
                />
              )}
              {runwayRatios.length > 0 && <AspectRatioSelector value={ratio} onChange={setRunwayRatio} options={runwayRatios} disabled={gen.busy} />}
              <SeedField seed={seed} onChange={setSeed} disabled={gen.busy} />
              <BalanceLine balance={balance} cost={runwayCurrent ? `Cost: ${runwayCurrent.creditsPerGen} credits` : ''} />
            </>
          )}
          {gen.busy ? (
            <GenerationProgress gen={gen} eventName={progressEventOf(provider === 'runway' ? 'RunwayService' : 'GenAIService')} />
          ) : (
            <button type="button" className="btn-primary ai-generate" disabled={!canGenerate} onClick={generate}>
              Generate Image
            </button>
          )}
        </>
      )}
      <ErrorLine text={gen.error} />
      <ImageResults results={results} prompt={resultPrompt} onUse={(path, p) => offerImage({ path, prompt: p })} />
    </div>
  );
}

export function SeedField({ seed, onChange, disabled }: { seed: number; onChange: (n: number) => void; disabled?: boolean }) {
  return (
    <div className="ai-field">
      <Labeled label="Seed (0 = random)">
        {(id) => (
        <input id={id} type="number" min={0} step={1} value={seed} disabled={disabled} onChange={(e) => onChange(Math.max(0, Math.floor(Number(e.target.value) || 0)))} />
        )}
      </Labeled>
    </div>
  );
}
