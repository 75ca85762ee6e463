import { useEffect, useState } from 'react';
import { call } from '../../bridge/bridge';
import type { ImageModel, RunwayImageModel } from '../../bridge/records';
import { ErrorLine, GenerationProgress, Labeled, PromptInput, progressEventOf } from './controls';
import { useGeneration } from './useGeneration';

interface Props {
  mediaType: 'image' | 'video';
  /** The editor's current file; "" when none. */
  file: string;
  onRefined: (path: string, prompt: string) => void;
  initialPrompt: string;
  googleKey: boolean;
  runwayKey: boolean;
  onOpenKeys?: () => void;
}

/**
 * The editors' "AI Refine" panel: an image is edited with Google or Runway, a
 * video is refined with Runway; the result comes back through `onRefined`.
 */
export function AIRefinePanel({ mediaType, file, onRefined, initialPrompt, googleKey, runwayKey, onOpenKeys }: Props) {
  const gen = useGeneration();
  const [open, setOpen] = useState(true);
  const [provider, setProvider] = useState<'google' | 'runway'>(mediaType === 'video' || !googleKey ? 'runway' : 'google');
  const [prompt, setPrompt] = useState(initialPrompt);
  const [googleModels, setGoogleModels] = useState<ImageModel[]>([]);
  const [runwayModels, setRunwayModels] = useState<RunwayImageModel[]>([]);
  const [model, setModel] = useState('');

  useEffect(() => setPrompt(initialPrompt), [initialPrompt]);
  useEffect(() => {
    if (mediaType === 'video') setProvider('runway');
  }, [mediaType]);

  useEffect(() => {
    if (mediaType !== 'image') return;
    let live = true;
    call('GenAIService', 'GetAvailableImageModels')
      .then((l) => live && setGoogleModels(l.filter((m) => m.supportsImage)))
      .catch((e) => console.error('[AIRefine] Failed to load Google models:', e));
    call('RunwayService', 'GetAvailableImageModels')
      .then((l) => live && setRunwayModels(l))
      .catch((e) => console.error('[AIRefine] Failed to load Runway models:', e));
    return () => {
      live = false;
    };
  }, [mediaType]);

  const effective = mediaType === 'video' ? 'runway' : provider;
  const list = effective === 'google' ? googleModels.map((m) => ({ id: m.id, label: m.name })) : runwayModels.map((m) => ({ id: m.id, label: `${m.name} (${m.creditsPerGen} credits)` }));
  const fallback = effective === 'runway' ? (list.find((m) => m.id === 'gen4_image')?.id ?? list[0]?.id ?? '') : (list[0]?.id ?? '');
  const chosen = list.some((m) => m.id === model) ? model : fallback;
  const hasKey = effective === 'google' ? googleKey : runwayKey;
  const canRefine = file !== '' && prompt.trim() !== '' && hasKey;

  function refine() {
    const text = prompt.trim();
    const done = (path: string) => onRefined(path, text);
    if (mediaType === 'video') {
      void gen.run('RunwayService', () => call('RunwayService', 'GenerateVideoRefinement', { videoPath: file, promptText: text, referenceImagePath: '', seed: 0 }), done, 'Refinement failed');
    } else if (effective === 'runway') {
      const m = runwayModels.find((x) => x.id === chosen);
      void gen.run(
        'RunwayService',
        () => call('RunwayService', 'GenerateImage', { model: chosen, promptText: text, ratio: m?.ratios[0] ?? '1024:1024', seed: 0, referenceImagePath: file }),
        done,
        'Refinement failed',
      );
    } else {
      void gen.run(
        'GenAIService',
        async () => {
          const results = await call('GenAIService', 'EditImage', file, text, '', { model: '', aspectRatio: '', numResults: 1, negativePrompt: '', outputFormat: 'png' });
          if (!results[0]) throw new Error('No image returned');
          return results[0].filePath;
        },
        done,
        'Refinement failed',
      );
    }
  }

  return (
    <section className="ai-refine" aria-label="AI Refine">
      <button type="button" className="ai-refine-head" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        AI Refine <span aria-hidden="true">{open ? '▾' : '▸'}</span>
      </button>
      {open && (
        <div className="ai-refine-body">
          {mediaType === 'image' ? (
            <div className="ai-buttons" role="group" aria-label="Refine provider">
              {(['google', 'runway'] as const).map((p) => (
                <button key={p} type="button" className="ai-choice" aria-pressed={effective === p} disabled={gen.busy} onClick={() => setProvider(p)}>
                  {p === 'google' ? 'Google' : 'Runway'}
                  {!(p === 'google' ? googleKey : runwayKey) && <span className="ai-badge">No key</span>}
                </button>
              ))}
            </div>
          ) : (
            <p className="ai-note">
              Video refinement uses Runway <code>gen4_aleph</code>. Each refinement consumes credits — see Runway pricing.
            </p>
          )}
          {!hasKey ? (
            <>
              <p className="ai-note">{effective === 'google' ? 'Google API key required.' : 'Runway API key required.'}</p>
              {onOpenKeys && (
                <button type="button" className="btn-secondary" onClick={onOpenKeys}>
                  Set API Key
                </button>
              )}
            </>
          ) : (
            <>
              {mediaType === 'image' && list.length > 0 && (
                <div className="ai-field">
                  <Labeled label="Model">
                    {(id) => (
                      <select id={id} value={chosen} disabled={gen.busy} onChange={(e) => setModel(e.target.value)}>
                        {list.map((m) => (
                          <option key={m.id} value={m.id}>
                            {m.label}
                          </option>
                        ))}
                      </select>
                    )}
                  </Labeled>
                </div>
              )}
              <PromptInput
                label="Refinement prompt"
                value={prompt}
                onChange={setPrompt}
                max={1000}
                rows={2}
                placeholder={mediaType === 'image' ? 'Describe the change to apply...' : 'Describe the visual transformation...'}
                disabled={gen.busy}
              />
              {gen.busy ? (
                <GenerationProgress gen={gen} eventName={progressEventOf(effective === 'google' ? 'GenAIService' : 'RunwayService')} />
              ) : (
                <button type="button" className="btn-primary" disabled={!canRefine} onClick={refine}>
                  Refine
                </button>
              )}
            </>
          )}
          <ErrorLine text={gen.error} />
        </div>
      )}
    </section>
  );
}
