import { useHandoffs } from '../../shared/providers';
import { EditorScreen } from './EditorScreen';

/** "Image + Audio": a still image plus an audio track becomes a video. */
export function ImageAudioScreen() {
  const h = useHandoffs();
  return <EditorScreen kind="image" handoff={h.image} onHandoffConsumed={h.consumeImage} />;
}

/** "Audio": the sound under a video: its own, new music, or both mixed. */
export function ReplaceAudioScreen() {
  const h = useHandoffs();
  return <EditorScreen kind="video" handoff={h.video} onHandoffConsumed={h.consumeVideo} />;
}
