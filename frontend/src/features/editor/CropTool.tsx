import { useEffect, useRef, useState, type KeyboardEvent, type PointerEvent } from 'react';
import { CropPresetList } from '../../components/crop/CropPresetList';
import { CROP_PRESETS, cropToRect, drawRect, fitInside, moveRect, presetCrop, rectToCrop, resizeRect, type Corner, type Crop, type CropPreset, type Rect } from '../../components/crop/crop';
import { AppIcon } from '../../components/icons/icons';
import './CropTool.css';

interface Props {
  kind: 'image' | 'video';
  /** The image or video stream address; the poster stands in for a video until it is known. */
  src: string;
  poster: string;
  width: number;
  height: number;
  crop: Crop | null;
  preset: string | null;
  onChange: (crop: Crop | null, preset: string | null) => void;
  /** Receives the preview <video> so the video timeline can drive it. */
  videoRef?: (el: HTMLVideoElement | null) => void;
}

type Drag = { mode: 'move'; x0: number; y0: number; rect: Rect } | { mode: 'resize'; corner: Corner } | { mode: 'draw'; x0: number; y0: number };

const CORNERS: Corner[] = ['nw', 'ne', 'sw', 'se'];

/** The preview with its crop: presets with a locked aspect ratio, or a free rectangle ("Custom"). */
export function CropTool({ kind, src, poster, width: W, height: H, crop, preset, onChange, videoRef }: Props) {
  const area = useRef<HTMLDivElement>(null);
  const [areaSize, setAreaSize] = useState({ w: 0, h: 0 });
  const [dragRect, setDragRect] = useState<Rect | null>(null);
  const drag = useRef<Drag | null>(null);

  useEffect(() => {
    const el = area.current;
    if (!el) return;
    const measure = () => setAreaSize({ w: el.clientWidth, h: el.clientHeight });
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    measure();
    return () => observer.disconnect();
  }, []);

  const shown = fitInside(W, H, areaSize.w, areaSize.h);
  const activePreset: CropPreset | null = CROP_PRESETS.find((p) => p.label === preset) ?? null;
  const rect = dragRect ?? (crop && shown.w > 0 ? cropToRect(crop, W, H, shown.w, shown.h) : null);

  function choose(p: CropPreset | null) {
    setDragRect(null);
    if (p) onChange(presetCrop(p, W, H), p.label);
    else onChange(null, null);
  }

  function commit(r: Rect | null) {
    setDragRect(null);
    const next = r ? rectToCrop(r, W, H, shown.w, shown.h, activePreset) : null;
    onChange(next, next ? preset : activePreset ? preset : null);
  }

  const local = (e: PointerEvent) => {
    const box = (e.currentTarget as HTMLElement).closest('.crop-stage')!.getBoundingClientRect();
    return { x: e.clientX - box.left, y: e.clientY - box.top };
  };

  function onStageDown(e: PointerEvent<HTMLDivElement>) {
    if (shown.w <= 0) return;
    const target = e.target as HTMLElement;
    const p = local(e);
    const corner = target.dataset.corner as Corner | undefined;
    if (corner && rect) drag.current = { mode: 'resize', corner };
    else if (target.classList.contains('crop-rect') && rect) drag.current = { mode: 'move', x0: p.x, y0: p.y, rect };
    else if (!activePreset) drag.current = { mode: 'draw', x0: p.x, y0: p.y };
    else return;
    e.currentTarget.setPointerCapture(e.pointerId);
    e.preventDefault();
  }
  function onStageMove(e: PointerEvent<HTMLDivElement>) {
    const d = drag.current;
    if (!d) return;
    const p = local(e);
    if (d.mode === 'move') setDragRect(moveRect(d.rect, p.x - d.x0, p.y - d.y0, shown.w, shown.h));
    else if (d.mode === 'resize' && rect) setDragRect(resizeRect(rect, d.corner, p.x, p.y, shown.w, shown.h, activePreset?.ratio));
    else if (d.mode === 'draw') setDragRect(drawRect(d.x0, d.y0, p.x, p.y, shown.w, shown.h));
  }
  function onStageUp() {
    if (!drag.current) return;
    drag.current = null;
    if (dragRect) commit(dragRect);
  }

  // Keyboard: arrows move the rectangle, Shift+arrows resize it (keeping a preset's ratio).
  function onRectKey(e: KeyboardEvent<HTMLDivElement>) {
    if (!rect) return;
    const step = 4;
    const dx = e.key === 'ArrowLeft' ? -step : e.key === 'ArrowRight' ? step : 0;
    const dy = e.key === 'ArrowUp' ? -step : e.key === 'ArrowDown' ? step : 0;
    if (!dx && !dy) return;
    e.preventDefault();
    const next = e.shiftKey
      ? resizeRect(rect, 'se', rect.x + rect.w + dx, rect.y + rect.h + dy, shown.w, shown.h, activePreset?.ratio)
      : moveRect(rect, dx, dy, shown.w, shown.h);
    commit(next);
  }

  const hasMedia = W > 0 && H > 0;
  return (
    <div className="crop-tool">
      <CropPresetList selected={preset} onSelect={choose} disabled={!hasMedia} />
      <div className="crop-area" ref={area}>
        {!src && !poster ? (
          <div className="crop-placeholder">
            <AppIcon name={kind} size={40} />
            <span>{kind === 'image' ? 'Load an image to preview' : 'Load a video to preview'}</span>
          </div>
        ) : (
          <div
            className="crop-stage"
            style={{ width: shown.w || undefined, height: shown.h || undefined }}
            onPointerDown={onStageDown}
            onPointerMove={onStageMove}
            onPointerUp={onStageUp}
            onPointerCancel={onStageUp}
            data-crop-stage
          >
            {kind === 'video' && src ? (
              <video ref={videoRef} className="crop-media" src={src} poster={poster || undefined} muted playsInline preload="auto" />
            ) : (
              <img className="crop-media" src={src || poster} alt="" draggable={false} />
            )}
            {rect && rect.w > 0 && rect.h > 0 && (
              <div
                className="crop-rect"
                tabIndex={0}
                role="group"
                aria-label="Crop area: arrow keys move it, Shift with arrow keys resizes it"
                style={{ left: rect.x, top: rect.y, width: rect.w, height: rect.h }}
                onKeyDown={onRectKey}
              >
                {CORNERS.map((c) => (
                  <span key={c} className={`crop-handle ${c}`} data-corner={c} />
                ))}
              </div>
            )}
          </div>
        )}
      </div>
      {crop && (
        <p className="crop-readout">
          Crop: {crop.w} x {crop.h} px{crop.outW && crop.outH ? ` → ${crop.outW} x ${crop.outH} px` : ''}
        </p>
      )}
    </div>
  );
}
