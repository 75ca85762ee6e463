// The Gemini Omni settings of a new conversation: aspect ratio, duration,
// negative prompt and the avatar.
import { AspectRatioSelector, Labeled } from '../../components/ai/controls';

export interface OmniDefaults {
  aspectRatio: string;
  duration: number;
  avatarAvailable: boolean;
}

export interface OmniSettings {
  aspect: string;
  duration: number;
  negative: string;
  useAvatar: boolean;
}

export const OMNI_SETTINGS: OmniSettings = { aspect: '9:16', duration: 10, negative: '', useAvatar: false };

interface Props {
  value: OmniSettings;
  onChange: (next: OmniSettings) => void;
  avatarAvailable: boolean;
  disabled: boolean;
}

export function OmniForm({ value, onChange, avatarAvailable, disabled }: Props) {
  return (
    <>
      <AspectRatioSelector value={value.aspect} onChange={(aspect) => onChange({ ...value, aspect })} options={['9:16', '16:9', '1:1'].map((r) => ({ label: r, value: r }))} disabled={disabled} />
      <div className="ai-field">
        <Labeled label={`Duration: ${value.duration}s`}>
          {(id) => (
          <input id={id} type="range" min={1} max={10} step={1} value={value.duration} disabled={disabled} onChange={(e) => onChange({ ...value, duration: Number(e.target.value) })} />
          )}
        </Labeled>
      </div>
      <div className="ai-field">
        <Labeled label="Negative prompt (optional)">
          {(id) => (
          <input id={id} type="text" value={value.negative} placeholder="Things to avoid..." disabled={disabled} onChange={(e) => onChange({ ...value, negative: e.target.value })} />
          )}
        </Labeled>
      </div>
      <label className="ai-check" title={avatarAvailable ? 'Use your configured digital avatar' : 'Configure an avatar reference in Preferences to enable this'}>
        <input type="checkbox" checked={value.useAvatar && avatarAvailable} disabled={!avatarAvailable || disabled} onChange={(e) => onChange({ ...value, useAvatar: e.target.checked })} />
        Use my AI avatar{!avatarAvailable && ' (not configured)'}
      </label>
    </>
  );
}
