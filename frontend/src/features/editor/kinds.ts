// What differs between the two editors.
import type { AcceptMap } from '../../components/FileDropZone/pickerFilter';

export type EditorKind = 'image' | 'video';

export const AUDIO_ACCEPT: AcceptMap = { 'audio/*': ['.mp3', '.wav', '.m4a', '.aac', '.ogg', '.flac'] };

export const PRIMARY: Record<EditorKind, { label: string; accept: AcceptMap; overlay: string; fallbackName: string }> = {
  image: {
    label: 'Image',
    accept: { 'image/*': ['.png', '.jpg', '.jpeg', '.webp'] },
    overlay: 'Drop image or audio file',
    fallbackName: 'generated.png',
  },
  video: {
    label: 'Video',
    accept: { 'video/*': ['.mp4', '.mov', '.avi', '.mkv', '.webm'] },
    overlay: 'Drop video or audio file',
    fallbackName: 'generated.mp4',
  },
};

/** Peaks asked for each waveform. */
export const WAVEFORM_BUCKETS = 800;
