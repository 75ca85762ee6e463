/** What the frame gives every screen. */
export interface ScreenProps {
  /** Reports running work (an export): the frame keeps a busy screen mounted while it is hidden. */
  onBusyChange: (busy: boolean) => void;
}
