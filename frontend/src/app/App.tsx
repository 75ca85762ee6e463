import { useEffect, useState } from 'react';
import { call, connectEvents } from '../bridge/bridge';
import type { DemoState, FFmpegStatus } from '../bridge/types';
import { useBackendEvent } from '../bridge/useBackendEvent';
import { TABS, type TabKey } from './tabs';
import './App.css';

export function App() {
  const [active, setActive] = useState<TabKey>('image-to-video');
  const [version, setVersion] = useState('');
  const [demo, setDemo] = useState<DemoState | null>(null);
  const [ffmpeg, setFFmpeg] = useState<FFmpegStatus | null>(null);

  useEffect(() => {
    connectEvents();
    call<FFmpegStatus>('FFmpegService', 'GetStatus')
      .then((s) => s && setFFmpeg(s))
      .catch((e) => console.error('FFmpeg status check failed:', e));
    call<string>('PreferencesService', 'GetVersion')
      .then(setVersion)
      .catch(() => {});
    call<DemoState>('DemoService', 'GetState')
      .then(setDemo)
      .catch((e) => console.error('Failed to prepare demo fixtures:', e));
    call('PackageSmokeService', 'Ready').catch(() => {});
  }, []);

  useBackendEvent<FFmpegStatus>('ffmpeg:status', (s) => {
    if (s && typeof s === 'object' && Object.keys(s).length > 0) setFFmpeg(s);
  });

  const activeIndex = TABS.findIndex((t) => t.key === active);

  return (
    <div className="frame" data-ffmpeg-state={ffmpeg?.state ?? ''}>
      <header className="titlebar">
        <nav className="tabs" role="tablist">
          <span className="tab-pill" style={{ transform: `translateX(calc(${activeIndex} * (100% + 2px)))` }} />
          {TABS.map((tab) => (
            <button
              key={tab.key}
              role="tab"
              aria-selected={tab.key === active}
              className={tab.key === active ? 'tab active' : 'tab'}
              disabled={tab.key === 'ai-generate' && demo === null}
              onClick={() => setActive(tab.key)}
            >
              {tab.label}
            </button>
          ))}
        </nav>
        <div className="title">
          <span className="name">Reelvane</span>
          {version && <span className="version">v{version}</span>}
        </div>
      </header>
      <main className="content" data-screen={active} />
    </div>
  );
}
