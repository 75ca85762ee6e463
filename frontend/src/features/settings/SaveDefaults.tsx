// The Settings page's save defaults: where exports and renders go, and the
// quality and loudness new work starts with.
import { useEffect, useState } from 'react';
import { call, errorText } from '../../bridge/bridge';

const QUALITIES = [
  ['high', 'High (CRF 18, slow)'],
  ['medium', 'Medium (CRF 23)'],
  ['fast', 'Fast (CRF 28)'],
] as const;
const LOUDNESS = [
  ['off', 'Off (as recorded)'],
  ['social', 'Social (−14 LUFS)'],
  ['podcast', 'Podcast (−16 LUFS)'],
] as const;

function Choice(p: { label: string; value: string; options: readonly (readonly [string, string])[]; disabled: boolean; onChange: (v: string) => void }) {
  return (
    <label className="settings-field">
      <span>{p.label}</span>
      <select value={p.value} disabled={p.disabled} onChange={(e) => p.onChange(e.target.value)}>
        {p.options.map(([v, label]) => (
          <option key={v} value={v}>
            {label}
          </option>
        ))}
      </select>
    </label>
  );
}

export function SaveDefaults() {
  const [folder, setFolder] = useState('');
  const [shownDefault, setShownDefault] = useState('');
  const [quality, setQuality] = useState('high');
  const [loudness, setLoudness] = useState('off');
  const [status, setStatus] = useState<{ ok: boolean; text: string } | null>(null);
  const [loaded, setLoaded] = useState(false);

  useEffect(() => {
    let live = true;
    Promise.all([call('PreferencesService', 'GetPreferences'), call('PreferencesService', 'GetOutputFolder')])
      .then(([prefs, current]) => {
        if (!live) return;
        setFolder(prefs.defaultOutputDir);
        setShownDefault(prefs.defaultOutputDir ? '' : current);
        setQuality(prefs.defaultQuality || 'high');
        setLoudness(prefs.defaultLoudness || 'off');
        setLoaded(true);
      })
      .catch((e) => console.error('Could not read the save defaults:', e));
    return () => {
      live = false;
    };
  }, []);

  async function save(next: { folder?: string; quality?: string; loudness?: string }) {
    const f = (next.folder ?? folder).trim();
    const q = next.quality ?? quality;
    const l = next.loudness ?? loudness;
    try {
      await call('PreferencesService', 'SetSaveDefaults', f, q, l);
      setStatus({ ok: true, text: 'Saved.' });
    } catch (e) {
      setStatus({ ok: false, text: errorText(e, 'The defaults could not be saved.') });
    }
  }

  return (
    <section className="settings-card settings-defaults">
      <h2>Saving</h2>
      <label className="settings-field">
        <span>Output folder</span>
        <input
          type="text"
          value={folder}
          placeholder={shownDefault}
          disabled={!loaded}
          onChange={(e) => setFolder(e.target.value)}
          onBlur={() => void save({})}
          onKeyDown={(e) => e.key === 'Enter' && void save({})}
          aria-describedby="settings-folder-hint"
        />
      </label>
      <p className="settings-hint" id="settings-folder-hint">
        Template renders go here, and the save dialog opens here until you export somewhere else. Leave it empty for your Videos folder.
      </p>
      <Choice
        label="Default quality"
        value={quality}
        options={QUALITIES}
        disabled={!loaded}
        onChange={(v) => {
          setQuality(v);
          void save({ quality: v });
        }}
      />
      <Choice
        label="Default loudness"
        value={loudness}
        options={LOUDNESS}
        disabled={!loaded}
        onChange={(v) => {
          setLoudness(v);
          void save({ loudness: v });
        }}
      />
      {status && (
        <p className={status.ok ? 'settings-hint' : 'settings-error'} role="status">
          {status.text}
        </p>
      )}
    </section>
  );
}
