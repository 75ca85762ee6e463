import { useEffect, useState } from 'react';
import { call } from '../../bridge/bridge';
import type { OmniConversation, RunwayModel, VideoModel } from '../../bridge/records';
import type { KeyFlags } from '../../app/keyStatus';
import { useHandoffs } from '../../app/providers';
import { AspectRatioSelector, ChoiceButtons, ChoiceField, ErrorLine, GenerationProgress, Labeled, PromptInput, progressEventOf } from '../../components/ai/controls';
import { pickRatio, ratioOptions } from '../../components/ai/ratios';
import type { Generation } from '../../components/ai/useGeneration';
import { SeedField } from './ImagePanel';
import { KeyRequiredCard } from './KeyRequiredCard';
import { ConversationPanel, ReferencesEditor, toOmniReferences, type ReferenceEntry } from './Omni';
import { VideoResult } from './Results';
import { BalanceLine, ModelSelect, ProviderButton, SourceImageField, type ChosenFile } from './parts';
import { omniInstruction, pickDuration, videoGenerateDisabled, type VideoMode, type VideoProvider } from './videoRules';

const VEO_FALLBACK = [
  { id: 'veo-3.1-generate-preview', name: 'Veo 3.1' },
  { id: 'veo-3.1-fast-generate-preview', name: 'Veo 3.1 Fast' },
];
const OMNI_MODEL = 'gemini-omni-flash';

export interface OmniDefaults {
  aspectRatio: string;
  duration: number;
  avatarAvailable: boolean;
}

interface Props {
  gen: Generation;
  flags: KeyFlags;
  openForm: () => void;
  googleVideoModels: VideoModel[];
  runwayModels: RunwayModel[];
  balance: number | null;
  refreshBalance: () => void;
  omni: OmniDefaults;
}

export function VideoPanel({ gen, flags, openForm, googleVideoModels, runwayModels, balance, refreshBalance, omni }: Props) {
  const { offerVideo } = useHandoffs();
  const [provider, setProvider] = useState<VideoProvider>('veo');
  const [mode, setMode] = useState<VideoMode>('text-to-video');
  const [prompt, setPrompt] = useState('');
  const [source, setSource] = useState<ChosenFile | null>(null);
  const [veoAspect, setVeoAspect] = useState('16:9');
  const [veoDuration, setVeoDuration] = useState(8);
  const [veoModel, setVeoModel] = useState('veo-3.1-generate-preview');
  const [refs, setRefs] = useState<ReferenceEntry[]>([]);
  const [omniAspect, setOmniAspect] = useState('9:16');
  const [omniDuration, setOmniDuration] = useState(10);
  const [omniNegative, setOmniNegative] = useState('');
  const [useAvatar, setUseAvatar] = useState(false);
  const [conversation, setConversation] = useState('');
  const [instruction, setInstruction] = useState('');
  const [refresh, setRefresh] = useState(0);
  const [runwayModel, setRunwayModel] = useState('gen4.5');
  const [runwayRatio, setRunwayRatio] = useState('1280:720');
  const [runwayDuration, setRunwayDuration] = useState(5);
  const [seed, setSeed] = useState(0);
  const [result, setResult] = useState('');
  const [resultPrompt, setResultPrompt] = useState('');

  // The Omni settings replace the defaults once they arrive.
  useEffect(() => {
    setOmniAspect(omni.aspectRatio);
    setOmniDuration(omni.duration);
    if (!omni.avatarAvailable) setUseAvatar(false);
  }, [omni.aspectRatio, omni.duration, omni.avatarAvailable]);

  const veoList = googleVideoModels.filter((m) => m.id !== OMNI_MODEL);
  useEffect(() => {
    if (veoList.length > 0 && !veoList.some((m) => m.id === veoModel)) setVeoModel(veoList[0].id);
  }, [veoList, veoModel]);
  const veoCurrent = veoList.find((m) => m.id === veoModel);
  const veoDurations = veoCurrent && veoCurrent.durations.length > 0 ? veoCurrent.durations : [4, 6, 8];
  const duration = pickDuration(veoDuration, veoDurations);

  const rw = runwayModels.find((m) => m.id === runwayModel) ?? runwayModels[0];
  const rwNeedsImage = provider === 'runway' && !!rw?.requiresImage;
  const effectiveMode: VideoMode = rwNeedsImage ? 'image-to-video' : mode;
  const textOnly = !!rw?.supportsTextOnly && (effectiveMode === 'text-to-video' || !source) && rw.ratiosTextOnly.length > 0;
  const rwRatios = ratioOptions(textOnly ? rw.ratiosTextOnly : (rw?.ratios ?? []));
  const rwRatio = pickRatio(runwayRatio, rwRatios, '1280:720');
  const rwMax = rw && rw.maxDuration > 0 ? rw.maxDuration : 10;
  const rwDuration = Math.min(Math.max(2, runwayDuration), rwMax);

  const hasKey = provider === 'runway' ? flags.runway === true : flags.google === true;
  const active = provider === 'omni' && conversation !== '';
  const disabled = videoGenerateDisabled({
    provider,
    googleKey: flags.google === true,
    runwayKey: flags.runway === true,
    prompt,
    instruction,
    conversation: active,
    references: refs.length,
    mode: effectiveMode,
    sourceImage: source !== null,
    runwayNeedsImage: rwNeedsImage,
  });

  function selectConversation(c: OmniConversation) {
    setConversation(c.id);
    setInstruction('');
    gen.setError('');
    const last = c.turns[c.turns.length - 1];
    setResult(last?.resultPath ?? '');
    setResultPrompt(last?.prompt ?? c.prompt);
  }
  function newConversation() {
    setConversation('');
    setPrompt('');
    setRefs([]);
    setResult('');
  }

  function generate() {
    if (provider === 'omni') {
      if (active) {
        const text = omniInstruction(instruction, prompt);
        if (!text) {
          gen.setError('Enter an edit instruction (e.g. "make the violin invisible").');
          return;
        }
        void gen.run(
          'GenAIService',
          () => call('GenAIService', 'EditOmniVideo', { conversationId: conversation, instruction: text }),
          (r) => {
            if (r.filePath) {
              setResult(r.filePath);
              setResultPrompt(text);
            } else gen.setError('Omni edit returned no video. See the application log for details.');
            setInstruction('');
          },
          'Omni generation failed',
        ).then(() => setRefresh((n) => n + 1));
        return;
      }
      setResult('');
      const p = prompt.trim();
      void gen.run(
        'GenAIService',
        () =>
          call('GenAIService', 'GenerateOmniVideo', {
            prompt: p,
            references: toOmniReferences(refs),
            durationSec: omniDuration,
            aspectRatio: omniAspect,
            negativePrompt: omniNegative,
            useAvatar: useAvatar && omni.avatarAvailable,
            conversationId: '',
          }),
        (r) => {
          if (r.filePath) {
            setResult(r.filePath);
            setResultPrompt(p);
          } else gen.setError('Omni generation returned no video. See the application log for details.');
          if (r.conversationId) setConversation(r.conversationId);
        },
        'Omni generation failed',
      ).then(() => setRefresh((n) => n + 1));
      return;
    }
    if (!prompt.trim()) return;
    setResult('');
    const usedPrompt = prompt;
    if (provider === 'runway') {
      void gen.run(
        'RunwayService',
        () =>
          call('RunwayService', 'GenerateVideo', {
            model: rw?.id ?? runwayModel,
            promptText: prompt,
            imagePath: effectiveMode === 'image-to-video' ? (source?.path ?? '') : '',
            ratio: rwRatio,
            duration: rwDuration,
            seed,
          }),
        (path) => {
          refreshBalance();
          setResult(path);
          setResultPrompt(usedPrompt);
        },
        'Video generation failed',
      );
      return;
    }
    const opts = { aspectRatio: veoAspect, duration, model: veoModel };
    void gen.run(
      'GenAIService',
      effectiveMode === 'image-to-video'
        ? () => call('GenAIService', 'GenerateVideoFromImage', source?.path ?? '', prompt, opts)
        : () => call('GenAIService', 'GenerateVideoFromText', prompt, opts),
      (path) => {
        setResult(path);
        setResultPrompt(usedPrompt);
      },
      'Video generation failed',
    );
  }

  const keyLine = provider === 'runway' ? 'Runway API key required for Runway video generation.' : 'Google API key required for Gemini video generation.';
  const showSource = provider !== 'omni' && effectiveMode === 'image-to-video';

  return (
    <div className="ai-panel" data-panel="video">
      <div className="ai-buttons" role="group" aria-label="Video provider">
        <ProviderButton
          label="Gemini Omni"
          title="Gemini Omni — multimodal video with conversational editing"
          badge="New"
          pressed={provider === 'omni'}
          noKey={flags.google !== true}
          disabled={gen.busy}
          onClick={() => setProvider('omni')}
        />
        <ProviderButton label="Google Veo" pressed={provider === 'veo'} noKey={flags.google !== true} disabled={gen.busy} onClick={() => setProvider('veo')} />
        <ProviderButton label="Runway" pressed={provider === 'runway'} noKey={flags.runway !== true} disabled={gen.busy} onClick={() => setProvider('runway')} />
      </div>
      {!hasKey ? (
        <KeyRequiredCard provider={provider === 'runway' ? 'runway' : 'google'} line={keyLine} onEnter={openForm} />
      ) : (
        <>
          {provider === 'omni' ? (
            <p className="ai-note">Gemini Omni accepts up to 5 image references plus optional video and voice references. Generate once, then refine with conversational edits.</p>
          ) : rwNeedsImage ? (
            <p className="ai-note">{`${rw?.name ?? ''} requires a source image.`}</p>
          ) : (
            <ChoiceButtons
              group="Video mode"
              options={[
                { label: 'Text to Video', value: 'text-to-video' },
                { label: 'Image to Video', value: 'image-to-video' },
              ]}
              value={mode}
              onChange={setMode}
              disabled={gen.busy}
            />
          )}
          {provider === 'omni' && (
            <ConversationPanel
              active={conversation}
              refresh={refresh}
              disabled={gen.busy}
              onSelect={selectConversation}
              onNew={newConversation}
              onDeletedActive={newConversation}
            />
          )}
          {provider === 'omni' && !active && <ReferencesEditor refs={refs} onChange={setRefs} disabled={gen.busy} />}
          {showSource && (
            <SourceImageField label={rwNeedsImage ? 'Source Image (required)' : 'Source Image'} source={source} onChange={setSource} />
          )}
          {active ? (
            <PromptInput
              label="Edit instruction"
              value={instruction}
              onChange={setInstruction}
              placeholder="e.g. Make the violin invisible. Change camera angle to over the shoulder."
              disabled={gen.busy}
            />
          ) : (
            <PromptInput
              label="Prompt"
              value={prompt}
              onChange={setPrompt}
              max={provider === 'runway' ? 1000 : 2000}
              placeholder={provider === 'omni' ? 'Describe the video you want, or attach references above...' : 'A slow cinematic drone shot over a misty forest at sunrise...'}
              disabled={gen.busy}
            />
          )}
          {provider === 'omni' && !active && (
            <>
              <AspectRatioSelector value={omniAspect} onChange={setOmniAspect} options={['9:16', '16:9', '1:1'].map((r) => ({ label: r, value: r }))} disabled={gen.busy} />
              <div className="ai-field">
                <Labeled label={`Duration: ${omniDuration}s`}>
                  {(id) => (
                  <input id={id} type="range" min={1} max={10} step={1} value={omniDuration} disabled={gen.busy} onChange={(e) => setOmniDuration(Number(e.target.value))} />
                  )}
                </Labeled>
              </div>
              <div className="ai-field">
                <Labeled label="Negative prompt (optional)">
                  {(id) => (
                  <input id={id} type="text" value={omniNegative} placeholder="Things to avoid..." disabled={gen.busy} onChange={(e) => setOmniNegative(e.target.value)} />
                  )}
                </Labeled>
              </div>
              <label className="ai-check" title={omni.avatarAvailable ? 'Use your configured digital avatar' : 'Configure an avatar reference in Preferences to enable this'}>
                <input type="checkbox" checked={useAvatar && omni.avatarAvailable} disabled={!omni.avatarAvailable || gen.busy} onChange={(e) => setUseAvatar(e.target.checked)} />
                Use my AI avatar{!omni.avatarAvailable && ' (not configured)'}
              </label>
            </>
          )}
          {provider === 'runway' && (
            <>
              {runwayModels.length > 0 && (
                <ModelSelect
                  value={rw?.id ?? ''}
                  models={runwayModels.map((m) => ({ id: m.id, label: `${m.name} (${m.creditsPerSec} credits/s)` }))}
                  disabled={gen.busy}
                  onChange={setRunwayModel}
                />
              )}
              {rwRatios.length > 0 && <AspectRatioSelector value={rwRatio} onChange={setRunwayRatio} options={rwRatios} disabled={gen.busy} />}
              <div className="ai-field">
                <Labeled label={`Duration: ${rwDuration}s`}>
                  {(id) => (
                  <input id={id} type="range" min={2} max={rwMax} step={1} value={rwDuration} disabled={gen.busy} onChange={(e) => setRunwayDuration(Number(e.target.value))} />
                  )}
                </Labeled>
              </div>
              <SeedField seed={seed} onChange={setSeed} disabled={gen.busy} />
              <BalanceLine balance={balance} cost={rw ? `Estimated cost: ${rw.creditsPerSec * rwDuration} credits` : ''} />
            </>
          )}
          {provider === 'veo' && (
            <>
              <AspectRatioSelector value={veoAspect} onChange={setVeoAspect} options={['16:9', '9:16'].map((r) => ({ label: r, value: r }))} disabled={gen.busy} />
              <ChoiceField
                label="Duration"
                options={veoDurations.map((d) => ({ label: `${d}s`, value: d }))}
                value={duration}
                onChange={setVeoDuration}
                disabled={gen.busy}
              />
              <ModelSelect
                value={veoModel}
                models={(veoList.length > 0 ? veoList : VEO_FALLBACK).map((m) => ({ id: m.id, label: m.name }))}
                disabled={gen.busy}
                onChange={setVeoModel}
              />
            </>
          )}
          {gen.busy ? (
            <GenerationProgress gen={gen} eventName={progressEventOf(provider === 'runway' ? 'RunwayService' : 'GenAIService', provider === 'omni')} />
          ) : (
            <button type="button" className="btn-primary ai-generate" disabled={disabled} onClick={generate}>
              {active ? 'Apply Edit' : 'Generate Video'}
            </button>
          )}
        </>
      )}
      <ErrorLine text={gen.error} />
      {result && <VideoResult path={result} prompt={resultPrompt} onUse={(path, p) => offerVideo({ path, prompt: p })} />}
    </div>
  );
}
