// Files dropped from the web side (a drag from another page, or any drop the
// shell did not take) reach the backend as base64 through SaveDroppedFile.
import { call } from '../../bridge/bridge';
import { formatMegabytes } from '../format';

/**
 * The largest file a web drop may carry. The server takes request bodies up
 * to 512 MiB and base64 makes four characters of three bytes, so anything
 * above 3/4 of that (less room for the JSON around it) would come back as a
 * bare HTTP 413 after a long upload.
 */
export const MAX_WEB_DROP_BYTES = Math.floor(((512 * 1024 * 1024 - 64 * 1024) / 4) * 3);

export function webDropTooLargeMessage(name: string, limit = MAX_WEB_DROP_BYTES): string {
  return `${name} is too large to drop here (the limit is ${formatMegabytes(limit)}) — click to browse for it instead`;
}

/** The file's bytes as base64 (the part of its data address after the comma). */
export function readAsBase64(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const url = String(reader.result ?? '');
      resolve(url.slice(url.indexOf(',') + 1));
    };
    reader.onerror = () => reject(reader.error ?? new Error('could not read the dropped file'));
    reader.readAsDataURL(file);
  });
}

/** Saves a web-dropped file through the backend and answers its path; refuses files over the limit up front. */
export async function saveWebDrop(file: File, limit = MAX_WEB_DROP_BYTES): Promise<string> {
  if (file.size > limit) throw new Error(webDropTooLargeMessage(file.name, limit));
  const base64 = await readAsBase64(file);
  return call('VideoService', 'SaveDroppedFile', file.name, base64);
}

/** True when a drag carries files (not text or a link). */
export function dragHasFiles(event: { dataTransfer: DataTransfer | null }): boolean {
  return !!event.dataTransfer && Array.from(event.dataTransfer.types).includes('Files');
}
