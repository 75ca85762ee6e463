import { normalize, ffmpegStatusShape, apiKeyStatusShape, type APIKeyStatus, type FFmpegStatus } from '../bridge/records';

/** The FFmpeg notice's message for a status; null when there is no notice. */
export function noticeMessage(status: Partial<FFmpegStatus> | null): string | null {
  if (!status) return null;
  const state = typeof status.state === 'string' ? status.state : '';
  if (state === 'missing' || (state === '' && status.available !== true)) return 'FFmpeg was not found, so videos cannot be generated yet.';
  if (state === 'error') return status.error || 'Reelvane could not finish checking for FFmpeg.';
  return null;
}

/** An "ffmpeg:status" payload as a status, or null when it is empty (and so ignored). */
export function statusFromEvent(data: unknown): FFmpegStatus | null {
  if (!data || typeof data !== 'object' || Array.isArray(data) || Object.keys(data).length === 0) return null;
  return normalize(ffmpegStatusShape, data);
}

/** A "preferences:api-key-status" payload, only when both fields are booleans. */
export function keyStatusFromEvent(data: unknown): APIKeyStatus | null {
  if (!data || typeof data !== 'object') return null;
  const d = data as Record<string, unknown>;
  if (typeof d.google !== 'boolean' || typeof d.runway !== 'boolean') return null;
  return normalize(apiKeyStatusShape, d);
}

/** The Settings line after "FFmpeg: ". */
export function ffmpegStatusText(status: FFmpegStatus | null): string {
  if (status && status.available && (status.state === 'ready' || status.state === '')) return 'Available';
  if (status?.state === 'error') return 'Check failed';
  if (status?.state === 'missing') return 'Missing';
  return 'Checking availability';
}
