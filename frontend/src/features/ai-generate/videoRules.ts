export type VideoProvider = 'omni' | 'veo' | 'runway';
export type VideoMode = 'text-to-video' | 'image-to-video';

export interface VideoInputs {
  provider: VideoProvider;
  googleKey: boolean;
  runwayKey: boolean;
  prompt: string;
  instruction: string;
  /** An Omni conversation is active. */
  conversation: boolean;
  references: number;
  mode: VideoMode;
  sourceImage: boolean;
  /** The chosen Runway model only takes an image. */
  runwayNeedsImage: boolean;
}

/** Whether "Generate Video" / "Apply Edit" is disabled. */
export function videoGenerateDisabled(s: VideoInputs): boolean {
  const blankPrompt = s.prompt.trim() === '';
  if (s.provider === 'omni') {
    if (!s.googleKey) return true;
    if (s.conversation) return s.instruction.trim() === '' && blankPrompt;
    return blankPrompt && s.references === 0;
  }
  if (blankPrompt) return true;
  const imageMissing = (s.mode === 'image-to-video' || (s.provider === 'runway' && s.runwayNeedsImage)) && !s.sourceImage;
  if (s.provider === 'runway') return !s.runwayKey || imageMissing;
  return !s.googleKey || imageMissing;
}

/** The instruction an Omni edit sends: the edit instruction, else the prompt (both trimmed). */
export function omniInstruction(instruction: string, prompt: string): string {
  return instruction.trim() || prompt.trim();
}

/** The image extensions a native drop may add as an Omni reference (any case). */
const REFERENCE_IMAGE_EXTENSIONS = ['png', 'jpg', 'jpeg', 'webp', 'gif', 'avif', 'bmp', 'heic', 'tiff'];
export function isReferenceImage(path: string): boolean {
  const dot = path.lastIndexOf('.');
  return dot >= 0 && REFERENCE_IMAGE_EXTENSIONS.includes(path.slice(dot + 1).toLowerCase());
}

/** A Veo duration the model offers: the chosen one, else 8 when offered, else the first. */
export function pickDuration(chosen: number, offered: readonly number[]): number {
  if (offered.length === 0 || offered.includes(chosen)) return chosen;
  return offered.includes(8) ? 8 : offered[0];
}

/** "3 turns", "1 turn". */
export function turnsText(n: number): string {
  return `${n} turn${n === 1 ? '' : 's'}`;
}
