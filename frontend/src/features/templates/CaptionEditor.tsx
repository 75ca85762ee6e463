import { useEffect, useRef, useState } from 'react';
import { call, errorText } from '../../bridge/bridge';
import type { Caption, SpeechState, Transcript } from '../../bridge/records';
import { EventProgressBar } from '../../components/EventProgressBar/EventProgressBar';
import { fileName, formatMegabytes } from '../../components/format';
import { beginWork, useWorkScreen } from '../../shared/runningWork';
import { captionClock, mergeWithNext, setWordText, shiftLine, splitBefore } from './captions';
import { mediaAddress } from '../../bridge/media';

export type CaptionSource = 'typed' | 'speech' | 'aligned';

/** The caption editor's state, kept with the template's other edits. */
export interface CaptionState {
  source: CaptionSource;
  language: string;
  transcript: Transcript | null;
  lines: Caption[];
  /** The saved captions the render uses ("" while the typed text is used). */
  subtitlePath: string;
}

export const INITIAL_CAPTIONS: CaptionState = { source: 'typed', language: 'auto', transcript: null, lines: [], subtitlePath: '' };

const LANGUAGES: readonly [string, string][] = [
  ['auto', 'Detect'],
  ['en', 'English'],
  ['de', 'German'],
  ['fr', 'French'],
  ['es', 'Spanish'],
  ['it', 'Italian'],
  ['pt', 'Portuguese'],
  ['nl', 'Dutch'],
  ['ar', 'Arabic'],
  ['he', 'Hebrew'],
  ['ja', 'Japanese'],
  ['zh', 'Chinese'],
  ['ko', 'Korean'],
];
const SPACELESS = new Set(['zh', 'ja', 'th', 'lo', 'km', 'my', 'yue', 'bo']);

interface Props {
  /** The video or sound the captions follow ("" when none is chosen yet). */
  mediaPath: string;
  /** The caption text typed in the form: the script for "Align my text". */
  script: string;
  state: CaptionState;
  onChange: (next: CaptionState) => void;
}

/** "From the speech" and "Align my text" for Animated Caption: transcribe, edit the lines, use them. */
export function CaptionEditor({ mediaPath, script, state, onChange }: Props) {
  const screen = useWorkScreen();
  const [speech, setSpeech] = useState<SpeechState | null>(null);
  const [busy, setBusy] = useState<'' | 'transcribing' | 'downloading' | 'saving'>('');
  const [error, setError] = useState('');
  const [note, setNote] = useState('');
  const audio = useRef<HTMLAudioElement | null>(null);
  const stopAt = useRef<number | null>(null);
  const latest = useRef(state);
  latest.current = state;

  useEffect(() => {
    let live = true;
    call('TranscriptionService', 'GetState')
      .then((s) => live && setSpeech(s))
      .catch(() => {});
    return () => {
      live = false;
    };
  }, []);

  const model = speech?.models.find((m) => m.name === speech.model);
  const needsModel = speech !== null && model !== undefined && !model.present;
  const spaced = !SPACELESS.has(state.transcript?.language ?? state.language);
  const set = (change: Partial<CaptionState>) => onChange({ ...latest.current, ...change, subtitlePath: '' });

  async function download() {
    if (!model) return;
    setError('');
    setBusy('downloading');
    const end = beginWork('the speech model download', screen);
    try {
      await call('TranscriptionService', 'DownloadModel', model.name);
      setSpeech(await call('TranscriptionService', 'GetState'));
    } catch (e) {
      setError(errorText(e, 'The model could not be downloaded'));
    } finally {
      end();
      setBusy('');
    }
  }

  async function transcribe(source: CaptionSource) {
    setError('');
    setNote('');
    setBusy('transcribing');
    const end = beginWork('the transcription', screen);
    try {
      let transcript = await call('TranscriptionService', 'Transcribe', mediaPath, state.language);
      if (transcript.words.length === 0) {
        setNote(`No speech was found in ${fileName(mediaPath)}.`);
        set({ source, transcript, lines: [] });
        return;
      }
      if (source === 'aligned') transcript = await call('TranscriptionService', 'AlignText', script, transcript);
      const lines = await call('TranscriptionService', 'MakeCaptions', transcript);
      set({ source, transcript, lines });
    } catch (e) {
      setError(errorText(e, 'The speech could not be transcribed'));
    } finally {
      end();
      setBusy('');
      call('TranscriptionService', 'GetState')
        .then(setSpeech)
        .catch(() => {});
    }
  }

  async function use() {
    setError('');
    setBusy('saving');
    try {
      const t = state.transcript;
      const saved = await call('TranscriptionService', 'SaveCaptions', state.lines, t?.language ?? '', t?.model ?? '', t?.modelSha256 ?? '');
      onChange({ ...latest.current, subtitlePath: saved.vtt });
    } catch (e) {
      setError(errorText(e, 'The captions could not be saved'));
    } finally {
      setBusy('');
    }
  }

  function play(line: Caption) {
    const a = audio.current;
    if (!a) return;
    a.currentTime = line.start;
    stopAt.current = line.end;
    void a.play().catch(() => {});
  }

  const edit = (lines: Caption[]) => set({ lines });
  const sourceButton = (source: CaptionSource, label: string) => (
    <button type="button" className="tpl-choice" aria-pressed={state.source === source} onClick={() => onChange({ ...state, source, subtitlePath: '' })}>
      <span>{label}</span>
    </button>
  );

  return (
    <div className="tpl-captions" data-testid="caption-editor">
      <div className="tpl-choices" role="group" aria-label="Caption source">
        {sourceButton('typed', 'Typed text')}
        {sourceButton('speech', 'From the speech')}
        {sourceButton('aligned', 'Align my text')}
      </div>
      {state.source !== 'typed' && (
        <>
          {!mediaPath && <p className="tpl-hint">Add a video or a sound first: the captions follow its speech.</p>}
          {state.source === 'aligned' && <p className="tpl-hint">Your caption text is timed by the speech: its words take the spoken words' times.</p>}
          <label className="tpl-label" htmlFor="tpl-caption-language">
            Language
          </label>
          <select id="tpl-caption-language" value={state.language} onChange={(e) => onChange({ ...state, language: e.target.value })} disabled={busy !== ''}>
            {LANGUAGES.map(([code, label]) => (
              <option key={code} value={code}>
                {label}
              </option>
            ))}
          </select>
          {needsModel && model && (
            <div className="tpl-model-offer" role="status">
              <p>
                The {model.name} speech model ({formatMegabytes(model.downloadBytes)}) is not downloaded yet. It is downloaded once from the Hugging Face hub into{' '}
                {speech?.modelsFolder}.
              </p>
              <button type="button" className="btn-secondary" onClick={() => void download()} disabled={busy !== ''}>
                Download the {model.name} model
              </button>
            </div>
          )}
          {busy === 'downloading' && (
            <>
              <EventProgressBar eventName="speech:model-progress" label="Model download progress" />
              <button type="button" className="btn-secondary" onClick={() => void call('TranscriptionService', 'Cancel')}>
                Cancel download
              </button>
            </>
          )}
          <div className="tpl-buttons">
            {busy === 'transcribing' ? (
              <button type="button" className="btn-secondary" onClick={() => void call('TranscriptionService', 'Cancel')}>
                Cancel transcription
              </button>
            ) : (
              <button type="button" className="btn-primary" disabled={!mediaPath || busy !== '' || needsModel} onClick={() => void transcribe(state.source)}>
                {state.source === 'aligned' ? 'Align to the speech' : 'Transcribe the speech'}
              </button>
            )}
          </div>
          {busy === 'transcribing' && <EventProgressBar eventName="speech:progress" label="Transcription progress" />}
          {note && <p className="tpl-hint" role="status">{note}</p>}
          {error && (
            <p className="tpl-error-line" role="alert">
              {error}
            </p>
          )}
          {mediaPath && (
            <audio
              ref={audio}
              src={mediaAddress(mediaPath)}
              preload="none"
              onTimeUpdate={(e) => {
                if (stopAt.current !== null && e.currentTarget.currentTime >= stopAt.current) {
                  e.currentTarget.pause();
                  stopAt.current = null;
                }
              }}
            />
          )}
          {state.lines.length > 0 && (
            <>
              <ol className="tpl-caption-lines" aria-label="Caption lines">
                {state.lines.map((line, li) => (
                  <li key={`${li}-${line.start}`} className="tpl-caption-line">
                    <div className="tpl-caption-head">
                      <span className="tpl-mono">
                        {captionClock(line.start)} – {captionClock(line.end)}
                      </span>
                      <button type="button" className="tpl-mini" title="Play this line" aria-label={`Play line ${li + 1}`} onClick={() => play(line)}>
                        ▶
                      </button>
                      <button type="button" className="tpl-mini" title="Earlier by 0.1 s" aria-label={`Line ${li + 1} earlier`} onClick={() => edit(shiftLine(state.lines, li, -0.1))}>
                        −0.1s
                      </button>
                      <button type="button" className="tpl-mini" title="Later by 0.1 s" aria-label={`Line ${li + 1} later`} onClick={() => edit(shiftLine(state.lines, li, 0.1))}>
                        +0.1s
                      </button>
                      {li + 1 < state.lines.length && (
                        <button type="button" className="tpl-mini" title="Merge with the next line" aria-label={`Merge line ${li + 1} with the next`} onClick={() => edit(mergeWithNext(state.lines, li))}>
                          Merge
                        </button>
                      )}
                    </div>
                    <div className="tpl-caption-words" dir="auto" style={{ gap: spaced ? undefined : 0 }}>
                      {line.words.map((word, wi) => (
                        <span key={`${wi}-${word.start}`} className="tpl-caption-word">
                          {wi > 0 && (
                            <button type="button" className="tpl-split" title="Split the line here" aria-label={`Split line ${li + 1} before ${word.text}`} onClick={() => edit(splitBefore(state.lines, li, wi))}>
                              |
                            </button>
                          )}
                          <input
                            dir="auto"
                            aria-label={`Word ${wi + 1} of line ${li + 1}`}
                            defaultValue={word.text}
                            size={Math.max(2, word.text.length)}
                            onBlur={(e) => e.target.value !== word.text && edit(setWordText(state.lines, li, wi, e.target.value))}
                          />
                        </span>
                      ))}
                    </div>
                  </li>
                ))}
              </ol>
              <div className="tpl-buttons">
                <button type="button" className="btn-primary" disabled={busy !== ''} onClick={() => void use()}>
                  {state.subtitlePath ? 'Captions in use' : 'Use these captions'}
                </button>
              </div>
            </>
          )}
        </>
      )}
    </div>
  );
}
