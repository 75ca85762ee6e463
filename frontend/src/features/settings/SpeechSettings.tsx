import { useEffect, useState } from 'react';
import { call, errorText } from '../../bridge/bridge';
import type { SpeechState } from '../../bridge/records';
import { formatMegabytes } from '../../components/format';

/** The speech model for captions from the speech, and the folder the models are kept in. */
export function SpeechSettings() {
  const [state, setState] = useState<SpeechState | null>(null);
  const [model, setModel] = useState('');
  const [folder, setFolder] = useState('');
  const [note, setNote] = useState('');

  useEffect(() => {
    let live = true;
    call('TranscriptionService', 'GetState')
      .then((s) => {
        if (!live) return;
        setState(s);
        setModel(s.model);
        setFolder(s.modelsFolder);
      })
      .catch(() => {});
    return () => {
      live = false;
    };
  }, []);

  async function save() {
    setNote('');
    try {
      const s = await call('TranscriptionService', 'SetSettings', { model, modelsFolder: folder.trim() });
      setState(s);
      setFolder(s.modelsFolder);
      setNote('Saved.');
    } catch (e) {
      setNote(errorText(e, 'The speech settings could not be saved'));
    }
  }

  if (!state) return null;
  return (
    <section className="settings-card" aria-labelledby="settings-speech">
      <h2 id="settings-speech">Speech to text</h2>
      <p className="settings-hint">
        Captions from the speech are transcribed on this computer. A model is downloaded once from the Hugging Face hub; a model file already in the folder
        (ggml-tiny.bin, ggml-base.bin, ggml-small.bin) is used as it is.
      </p>
      <label className="settings-line" htmlFor="settings-speech-model">
        Model
      </label>
      <select id="settings-speech-model" value={model} onChange={(e) => setModel(e.target.value)}>
        {state.models.map((m) => (
          <option key={m.name} value={m.name}>
            {m.name}
            {m.name === state.defaultModel ? ' (recommended)' : ''} — {formatMegabytes(m.downloadBytes)}
            {m.present ? ', downloaded' : ''}
          </option>
        ))}
      </select>
      <label className="settings-line" htmlFor="settings-speech-folder">
        Models folder
      </label>
      <input id="settings-speech-folder" className="settings-path-input" value={folder} onChange={(e) => setFolder(e.target.value)} spellCheck={false} />
      <div>
        <button type="button" className="btn-secondary" onClick={() => void save()}>
          Save speech settings
        </button>
      </div>
      {note && (
        <p className="settings-hint" role="status">
          {note}
        </p>
      )}
    </section>
  );
}
