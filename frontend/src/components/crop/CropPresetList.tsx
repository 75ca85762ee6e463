import { CROP_PRESETS, type CropPreset } from './crop';
import './CropPresetList.css';

interface Props {
  /** The chosen preset's label; null for "Custom". */
  selected: string | null;
  onSelect: (preset: CropPreset | null) => void;
  disabled?: boolean;
  /** The presets to offer; all of them unless told. */
  presets?: readonly CropPreset[];
}

/** One toggle button per crop preset, plus "Custom". */
export function CropPresetList({ selected, onSelect, disabled, presets = CROP_PRESETS }: Props) {
  return (
    <div className="crop-presets" role="group" aria-label="Crop preset">
      {presets.map((p) => {
        const size = `${p.outW}x${p.outH}`;
        return (
          <button key={p.label} type="button" className="crop-preset" title={size} aria-pressed={selected === p.label} disabled={disabled} onClick={() => onSelect(p)}>
            <span className="crop-preset-label">{p.label}</span>
            <span className="crop-preset-size">{size}</span>
          </button>
        );
      })}
      <button type="button" className="crop-preset" title="Custom crop" aria-pressed={selected === null} disabled={disabled} onClick={() => onSelect(null)}>
        <span className="crop-preset-label">Custom</span>
      </button>
    </div>
  );
}
