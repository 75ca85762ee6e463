import { useCallback, useEffect, useRef, useState, type ComponentType, type ReactNode } from 'react';
import { call, connectEvents } from '../bridge/bridge';
import type { DemoState } from '../bridge/records';
import { ImageAudioScreen, ReplaceAudioScreen } from '../features/editor';
import { AIGenerateScreen } from '../features/ai-generate';
import { TemplatesScreen } from '../features/templates';
import { SettingsPage } from '../features/settings';
import { QueueScreen } from '../features/queue';
import { FFmpegNotice } from './FFmpegNotice';
import { UpdateBanner } from './UpdateBanner';
import { Providers, useFFmpeg } from '../shared/providers';
import { WorkProvider } from '../shared/work';
import { QueueProvider } from '../shared/queue';
import { screenBusy, WorkScreen } from '../shared/runningWork';
import { TABS, type TabKey } from './tabs';
import './fonts.css';
import './theme.css';
import './App.css';

const SCREENS: Record<TabKey, ComponentType> = {
  'image-to-video': ImageAudioScreen,
  'replace-audio': ReplaceAudioScreen,
  'ai-generate': AIGenerateScreen,
  templates: TemplatesScreen,
  queue: QueueScreen,
  settings: SettingsPage,
};

/** How long each half of the screen transition takes (the CSS animations match). */
const TRANSITION_MS = 200;

/** The frame's column; it carries the FFmpeg state for tests and styling. */
function FrameRoot({ children }: { children: ReactNode }) {
  const { status } = useFFmpeg();
  return (
    <div className="frame" data-ffmpeg-state={status?.state ?? ''}>
      {children}
    </div>
  );
}

export function App() {
  const [active, setActive] = useState<TabKey>('image-to-video');
  const [shown, setShown] = useState<TabKey>('image-to-video');
  const [leaving, setLeaving] = useState(false);
  const [retained, setRetained] = useState<ReadonlySet<TabKey>>(new Set());
  const switchTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const [version, setVersion] = useState('');
  const [demo, setDemo] = useState<DemoState | null>(null);

  useEffect(() => {
    connectEvents();
    call('PreferencesService', 'GetVersion')
      .then(setVersion)
      .catch(() => {});
    call('DemoService', 'GetState')
      .then(setDemo)
      .catch((e) => console.error('Failed to prepare demo fixtures:', e));
    call('PackageSmokeService', 'Ready').catch(() => {});
    return () => {
      if (switchTimer.current) clearTimeout(switchTimer.current);
    };
  }, []);

  const shownRef = useRef<TabKey>('image-to-video');
  const activeRef = useRef<TabKey>('image-to-video');

  const show = useCallback((to: TabKey) => {
    const from = shownRef.current;
    shownRef.current = to;
    // A screen with running work stays mounted (hidden); one that finished
    // while hidden stays until the user has seen it.
    setRetained((r) => {
      const next = new Set(r);
      next.delete(to);
      if (from !== to && screenBusy(from)) next.add(from);
      else if (from !== to) next.delete(from);
      return next;
    });
    setShown(to);
    setLeaving(false);
  }, []);

  const switchTo = useCallback(
    (to: TabKey) => {
      const from = activeRef.current;
      if (from === to) return;
      activeRef.current = to;
      setActive(to);
      if (switchTimer.current) clearTimeout(switchTimer.current);
      if (shownRef.current === 'settings' || to === 'settings') {
        show(to);
      } else {
        setLeaving(true);
        switchTimer.current = setTimeout(() => show(to), TRANSITION_MS);
      }
    },
    [show],
  );

  const onHandoff = useCallback((target: 'image' | 'video') => switchTo(target === 'image' ? 'image-to-video' : 'replace-audio'), [switchTo]);

  const activeIndex = TABS.findIndex((t) => t.key === active);

  return (
    <Providers onHandoff={onHandoff}>
      <WorkProvider active={active}>
        <QueueProvider>
        <FrameRoot>
          <FFmpegNotice />
          <UpdateBanner />
          <header className="titlebar" data-drag-region="window">
            <nav className="tabs" role="tablist" aria-label="Screens" data-drag-region="none">
              <span className="tab-pill" aria-hidden="true" style={{ transform: `translateX(calc(${activeIndex} * (100% + 2px)))` }} />
              {TABS.map((tab) => (
                <button
                  key={tab.key}
                  id={`tab-${tab.key}`}
                  role="tab"
                  aria-selected={tab.key === active}
                  aria-controls={`screen-${tab.key}`}
                  className={tab.key === active ? 'tab active' : 'tab'}
                  disabled={tab.key === 'ai-generate' && demo === null}
                  onClick={() => switchTo(tab.key)}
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
          <main className="content" data-screen={shown}>
            {TABS.filter((t) => t.key === shown || retained.has(t.key)).map((t) => {
              const Screen = SCREENS[t.key];
              const visible = t.key === shown;
              const phase = !visible || t.key === 'settings' ? '' : leaving ? ' screen-out' : ' screen-in';
              return (
                <section key={t.key} id={`screen-${t.key}`} role="tabpanel" aria-labelledby={`tab-${t.key}`} className={`screen${phase}`} hidden={!visible}>
                  <WorkScreen.Provider value={t.key}>
                    <Screen />
                  </WorkScreen.Provider>
                </section>
              );
            })}
          </main>
        </FrameRoot>
        </QueueProvider>
      </WorkProvider>
    </Providers>
  );
}
