// The video panel: the provider, the mode, the prompt and source image, the
// Omni conversation, and each provider's own form (VeoForm, OmniForm,
// RunwayForm) with its settings kept here across provider switches.
import { useEffect, useState } from 'react';
import { call } from '../../bridge/bridge';
import type { OmniConversation, RunwayModel, VideoModel } from '../../bridge/records';
import type { KeyFlags } from '../../shared/keyStatus';
import { useHandoffs } from '../../shared/providers';
import { ChoiceButtons, ErrorLine, GenerationProgress, PromptInput, progressEventOf } from '../../components/ai/controls';
import type { Generation } from '../../components/ai/useGeneration';
import { KeyRequiredCard } from './KeyRequiredCard';
import { ConversationPanel, ReferencesEditor, toOmniReferences, type ReferenceEntry } from './Omni';
import { OMNI_SETTINGS, OmniForm, type OmniDefaults, type OmniSettings } from './OmniForm';
import { VideoResult } from './Results';
import { RUNWAY_DEFAULTS, RunwayForm, runwayChoices, type RunwaySettings } from './RunwayForm';
import { VEO_DEFAULTS, VeoForm, veoChoices, type VeoSettings } from './VeoForm';
import { ProviderButton, SourceImageField, type ChosenFile } from './parts';
import { omniInstruction, videoGenerateDisabled, type VideoMode, type VideoProvider } from './videoRules';

export type { OmniDefaults } from './OmniForm';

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
  const [veo, setVeo] = useState<VeoSettings>(VEO_DEFAULTS);
  const [refs, setRefs] = useState<ReferenceEntry[]>([]);
  const [omniSettings, setOmniSettings] = useState<OmniSettings>(OMNI_SETTINGS);
  const [conversation, setConversation] = useState('');
  const [instruction, setInstruction] = useState('');
  const [refresh, setRefresh] = useState(0);
  const [runway, setRunway] = useState<RunwaySettings>(RUNWAY_DEFAULTS);
  const [result, setResult] = useState('');
  const [resultPrompt, setResultPrompt] = useState('');

  // The Omni settings replace the defaults once they arrive.
  useEffect(() => {
    setOmniSettings((s) => ({
      ...s,
      aspect: omni.aspectRatio,
      duration: omni.duration,
      useAvatar: omni.avatarAvailable ? s.useAvatar : false,
    }));
  }, [omni.aspectRatio, omni.duration, omni.avatarAvailable]);

  const { duration } = veoChoices(veo, googleVideoModels);
  const rwChoices = runwayChoices(runway, runwayModels, provider === 'runway', mode, source !== null);
  const { model: rw, needsImage: rwNeedsImage, effectiveMode } = rwChoices;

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
            durationSec: omniSettings.duration,
            aspectRatio: omniSettings.aspect,
            negativePrompt: omniSettings.negative,
            useAvatar: omniSettings.useAvatar && omni.avatarAvailable,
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
            model: rw?.id ?? runway.model,
            promptText: prompt,
            imagePath: effectiveMode === 'image-to-video' ? (source?.path ?? '') : '',
            ratio: rwChoices.ratio,
            duration: rwChoices.duration,
            seed: runway.seed,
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
    const opts = { aspectRatio: veo.aspect, duration, model: veo.model };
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
            <OmniForm value={omniSettings} onChange={setOmniSettings} avatarAvailable={omni.avatarAvailable} disabled={gen.busy} />
          )}
          {provider === 'runway' && (
            <RunwayForm value={runway} onChange={setRunway} models={runwayModels} choices={rwChoices} balance={balance} disabled={gen.busy} />
          )}
          {provider === 'veo' && <VeoForm value={veo} onChange={setVeo} googleVideoModels={googleVideoModels} disabled={gen.busy} />}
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
