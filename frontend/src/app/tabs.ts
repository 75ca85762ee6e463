export const TABS = [
  { key: 'image-to-video', label: 'Image + Audio' },
  { key: 'replace-audio', label: 'Audio' },
  { key: 'ai-generate', label: 'AI Generate' },
  { key: 'templates', label: 'Templates' },
  { key: 'queue', label: 'Queue' },
  { key: 'settings', label: 'Settings' },
] as const;

export type TabKey = (typeof TABS)[number]['key'];
