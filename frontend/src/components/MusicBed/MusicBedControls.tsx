import type { ReactNode } from 'react';
import { FILLS, LONGEST_FADE, type MusicFill, type SoundMix } from './musicBed';
import './MusicBed.css';

interface Props {
  mix: SoundMix;
  onChange: (change: Partial<SoundMix>) => void;
  /** A video is the picture: its own sound may be kept. */
  video: boolean;
  /** A music file is chosen: its fades, fill and the ducking apply. */
  music: boolean;
  /** The music's level in percent and its setter, when this screen sets it here. */
  musicPercent?: number;
  onMusicPercent?: (percent: number) => void;
  /** The choices for music shorter than the video (all of FILLS by default). */
  fills?: readonly MusicFill[];
  /** Shown under "Keep original sound" (a video without sound, say). */
  warning?: ReactNode;
  /** Ids are made unique per screen with this. */
  idPrefix: string;
}

/**
 * The music bed's controls, the same on every screen with sound: keep the
 * video's own sound and its level, the ducking, the music's level, fades and
 * what follows music shorter than the video. The state lives with the caller.
 */
export function MusicBedControls({ mix, onChange, video, music, musicPercent, onMusicPercent, fills, warning, idPrefix }: Props) {
  const fillChoices = FILLS.filter((f) => !fills || fills.includes(f.value));
  const fade = (v: string) => Math.min(LONGEST_FADE, Math.max(0, Number(v) || 0));
  return (
    <>
      {video && (
        <label className="music-bed-check">
          <input type="checkbox" checked={mix.keepOriginal} onChange={(e) => onChange({ keepOriginal: e.target.checked })} />
          Keep original sound
        </label>
      )}
      {warning}
      {video && mix.keepOriginal && (
        <label className="music-bed-field">
          <span className="music-bed-head">
            Original level
            <span className="music-bed-value">{mix.originalPercent}%</span>
          </span>
          <input type="range" min={0} max={200} step={5} value={mix.originalPercent} onChange={(e) => onChange({ originalPercent: Number(e.target.value) })} aria-label="Original level" />
        </label>
      )}
      {video && mix.keepOriginal && music && (
        <label className="music-bed-field">
          <span className="music-bed-head">
            Ducking
            <span className="music-bed-value">{mix.duckingPercent === 0 ? 'Off' : `${mix.duckingPercent}%`}</span>
          </span>
          <input type="range" min={0} max={100} step={5} value={mix.duckingPercent} onChange={(e) => onChange({ duckingPercent: Number(e.target.value) })} aria-label="Ducking" aria-describedby={`${idPrefix}-ducking-hint`} />
          <span className="music-bed-hint" id={`${idPrefix}-ducking-hint`}>
            How far the music dips while the video's own sound speaks.
          </span>
        </label>
      )}
      {music && musicPercent !== undefined && onMusicPercent && (
        <label className="music-bed-field">
          <span className="music-bed-head">
            Music level
            <span className="music-bed-value">{musicPercent}%</span>
          </span>
          <input type="range" min={0} max={200} step={5} value={musicPercent} onChange={(e) => onMusicPercent(Number(e.target.value))} aria-label="Music level" />
        </label>
      )}
      {music && (
        <div className="music-bed-fades">
          <label className="music-bed-field">
            <span className="music-bed-head">Fade in (s)</span>
            <input type="number" min={0} max={LONGEST_FADE} step={0.5} value={mix.fadeIn} onChange={(e) => onChange({ fadeIn: fade(e.target.value) })} aria-label="Music fade in" />
          </label>
          <label className="music-bed-field">
            <span className="music-bed-head">Fade out (s)</span>
            <input type="number" min={0} max={LONGEST_FADE} step={0.5} value={mix.fadeOut} onChange={(e) => onChange({ fadeOut: fade(e.target.value) })} aria-label="Music fade out" />
          </label>
        </div>
      )}
      {video && music && (
        <label className="music-bed-field">
          <span className="music-bed-head">Music shorter than the video</span>
          <select value={mix.fill} onChange={(e) => onChange({ fill: e.target.value as MusicFill })} aria-label="Music shorter than the video">
            {fillChoices.map((f) => (
              <option key={f.value} value={f.value}>
                {f.label}
              </option>
            ))}
          </select>
        </label>
      )}
    </>
  );
}
