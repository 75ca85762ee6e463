import { useCallback, useEffect, useState } from 'react';
import { call } from '../../bridge/bridge';
import type { ImageModel, RunwayImageModel, RunwayModel, VideoModel } from '../../bridge/records';
import { useBackendEvent } from '../../bridge/useBackendEvent';
import { useKeyStatus } from '../../shared/providers';
import { useGeneration } from '../../components/ai/useGeneration';
import { ApiKeysForm } from './ApiKeysForm';
import { ImagePanel } from './ImagePanel';
import { VideoPanel, type OmniDefaults } from './VideoPanel';
import { gateView } from './keys';
import './AIGenerate.css';

/**
 * The AI Generate tab: the key gate, then image and video generation with
 * Google and Runway. A running generation keeps the screen mounted while the
 * user looks at another tab (it is the screen's work in `shared/runningWork`).
 */
export function AIGenerateScreen() {
  const keys = useKeyStatus();
  const gen = useGeneration();
  const [formOpen, setFormOpen] = useState(false);
  const [tab, setTab] = useState<'image' | 'video'>('image');
  const [googleImageModels, setGoogleImageModels] = useState<ImageModel[]>([]);
  const [googleVideoModels, setGoogleVideoModels] = useState<VideoModel[]>([]);
  const [runwayModels, setRunwayModels] = useState<RunwayModel[]>([]);
  const [runwayImageModels, setRunwayImageModels] = useState<RunwayImageModel[]>([]);
  const [balance, setBalance] = useState<number | null>(null);
  const [balanceError, setBalanceError] = useState('');
  const [omni, setOmni] = useState<OmniDefaults>({ aspectRatio: '9:16', duration: 10, avatarAvailable: false });
  const { mergeStatus } = keys;

  useEffect(() => {
    let live = true;
    call('RunwayService', 'GetAvailableModels')
      .then((l) => live && setRunwayModels(l))
      .catch((e) => console.error('[AIGenerate] Failed to load Runway models:', e));
    call('RunwayService', 'GetAvailableImageModels')
      .then((l) => live && setRunwayImageModels(l))
      .catch((e) => console.error('[AIGenerate] Failed to load Runway image models:', e));
    Promise.all([call('GenAIService', 'GetAvailableImageModels'), call('GenAIService', 'GetAvailableVideoModels')])
      .then(([images, videos]) => {
        if (!live) return;
        setGoogleImageModels(images);
        setGoogleVideoModels(videos);
      })
      .catch((e) => console.error('[AIGenerate] Failed to load Google models:', e));
    call('PreferencesService', 'RequestAPIKeyStatus')
      .catch(() => {})
      .then(() => call('PreferencesService', 'GetAPIKeyStatus'))
      .then((s) => live && mergeStatus(s))
      .catch((e) => console.error('[AIGenerate] Could not read API key status:', e));
    call('PreferencesService', 'GetOmniSettings')
      .then((s) => {
        if (!live) return;
        setOmni((o) => ({
          aspectRatio: s.defaultAspectRatio || o.aspectRatio,
          duration: s.defaultDuration || o.duration,
          avatarAvailable: s.avatarEnabled && s.avatarRefImagePath !== '',
        }));
      })
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [mergeStatus]);

  const refreshBalance = useCallback(() => {
    setBalanceError('');
    call('RunwayService', 'GetCreditBalance')
      .then(setBalance)
      .catch((e) => {
        console.error('Failed to read the Runway credit balance:', e);
        setBalanceError(e instanceof Error ? e.message : 'Could not read the credit balance');
      });
  }, []);

  useBackendEvent('omni:turn-complete', (data) => console.log('[AIGenerate] Omni turn complete:', data));

  const view = gateView(keys.flags, formOpen);
  const openForm = () => setFormOpen(true);

  return (
    <div className="ai-screen" data-ai-view={view}>
      {view === 'checking' && <p className="ai-checking">Checking API keys...</p>}
      {view === 'form' && <ApiKeysForm flags={keys.flags} onClose={() => setFormOpen(false)} onRunwaySaved={() => setBalance(null)} />}
      <div hidden={view !== 'screen'}>
        <header className="ai-header">
          <div className="ai-tabs" role="tablist" aria-label="Media">
            <button type="button" role="tab" aria-selected={tab === 'image'} className="ai-choice" aria-pressed={tab === 'image'} onClick={() => setTab('image')}>
              Image Generation
            </button>
            <button type="button" role="tab" aria-selected={tab === 'video'} className="ai-choice" aria-pressed={tab === 'video'} onClick={() => setTab('video')}>
              Video Generation
            </button>
          </div>
          <div className="ai-actions">
            {keys.flags.runway === true && (
              <button type="button" className="btn-secondary" onClick={refreshBalance}>
                Check Runway Credits
              </button>
            )}
            <button type="button" className="btn-secondary" title="Change API Keys" onClick={openForm}>
              API Keys
            </button>
          </div>
        </header>
        {balanceError && <p className="ai-error">{balanceError}</p>}
        <div hidden={tab !== 'image'}>
          <ImagePanel gen={gen} flags={keys.flags} openForm={openForm} googleModels={googleImageModels} runwayModels={runwayImageModels} balance={balance} refreshBalance={refreshBalance} />
        </div>
        <div hidden={tab !== 'video'}>
          <VideoPanel
            gen={gen}
            flags={keys.flags}
            openForm={openForm}
            googleVideoModels={googleVideoModels}
            runwayModels={runwayModels}
            balance={balance}
            refreshBalance={refreshBalance}
            omni={omni}
          />
        </div>
      </div>
    </div>
  );
}
