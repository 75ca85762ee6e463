import type { ScreenProps } from '../../app/screens';
import { ScreenPlaceholder } from '../../components/ScreenPlaceholder/ScreenPlaceholder';

/**
 * The template screen's place in the frame. Its build goes here: the shared
 * `FileDropZone` for its inputs, `EventProgressBar` with eventName
 * "template:progress", `useCall` for `TemplateService.Render` (add the
 * TemplateService methods to bridge/methods.ts), and `onBusyChange` while a
 * render runs so the frame keeps the screen mounted when the user leaves.
 */
export function TemplatesScreen(_props: ScreenProps) {
  return <ScreenPlaceholder id="templates" title="Templates" text="Template videos are not part of this build yet." />;
}
