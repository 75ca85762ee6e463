import type { FFmpegStatus } from '../bridge/records';

/** The FFmpeg notice's message for a status; null when there is no notice. */
export function noticeMessage(status: Partial<FFmpegStatus> | null): string | null {
  if (!status) return null;
  const state = typeof status.state === 'string' ? status.state : '';
  if (state === 'missing' || (state === '' && status.available !== true)) return 'FFmpeg was not found, so videos cannot be generated yet.';
  if (state === 'error') return status.error || 'Reelvane could not finish checking for FFmpeg.';
  return null;
}

/** The Settings line after "FFmpeg: ". */
export function ffmpegStatusText(status: FFmpegStatus | null): string {
  if (status && status.available && (status.state === 'ready' || status.state === '')) return 'Available';
  if (status?.state === 'error') return 'Check failed';
  if (status?.state === 'missing') return 'Missing';
  return 'Checking availability';
}
