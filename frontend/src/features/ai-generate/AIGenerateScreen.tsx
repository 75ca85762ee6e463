import type { ScreenProps } from '../../app/screens';
import { ScreenPlaceholder } from '../../components/ScreenPlaceholder/ScreenPlaceholder';

/**
 * The AI generation screens' place in the frame. Their build goes here: the
 * screen uses `useHandoffs().offerImage / offerVideo` (app/providers) to pass
 * a result to an editor, `useKeyStatus()` for the provider keys, the shared
 * `EventProgressBar` with eventName "genai:progress" or "runway:progress",
 * and reports running generations through `onBusyChange`.
 */
export function AIGenerateScreen(_props: ScreenProps) {
  return <ScreenPlaceholder id="ai-generate" title="AI Generate" text="Image and video generation is not part of this build yet." />;
}
