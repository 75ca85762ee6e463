// Addresses of local files for the page: every picture, sound and video the
// web view shows comes through the backend's media route, which serves only
// files the backend has been told about. This is the one place the front end
// knows that route.
import { call } from './bridge';

const MEDIA_ROUTE = '/_media/';

/**
 * Lets the page read `path` and gives its address (`VideoService.GetMediaURL`:
 * the backend checks the file is there and adds it to what the route serves).
 */
export function mediaURL(path: string): Promise<string> {
  return call('VideoService', 'GetMediaURL', path);
}

/**
 * The address a preview shows a value through, for a file the page may
 * already read. Only the media route, blob: and data: addresses are used; a
 * local path goes through the media route, and anything else (a remote or
 * file: address) is not shown at all.
 */
export function mediaAddress(value: string): string {
  if (!value) return '';
  if (value.startsWith(MEDIA_ROUTE) || value.startsWith('blob:') || value.startsWith('data:')) return value;
  if (/^[a-z][a-z0-9+.-]*:/i.test(value) && !/^[a-z]:[\\/]/i.test(value)) return '';
  return `${MEDIA_ROUTE}?path=${encodeURIComponent(value)}`;
}
