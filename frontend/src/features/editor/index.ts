// The two editing screens, on one editor core.
export { ImageAudioScreen, ReplaceAudioScreen } from './screens';
