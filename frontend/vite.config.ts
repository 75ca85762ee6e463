import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

export default defineConfig({
  plugins: [react()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    // Everything is served from the program itself: no inline data URLs for
    // assets, so the content security policy can stay strict.
    assetsInlineLimit: 0,
    // Two pages: the application, and the update's progress window.
    rollupOptions: { input: { main: 'index.html', progress: 'progress.html' } },
  },
  test: {
    // The limit catches a hung test; the first test of a file also transforms
    // the modules it imports, which takes seconds on a busy machine.
    testTimeout: 30000,
    // Components (.tsx) run in jsdom, pure logic (.ts) in Node, which starts
    // far faster; a .ts file that needs a document says so in its first line
    // (`// @vitest-environment jsdom`).
    projects: [
      { extends: true, test: { name: 'components', environment: 'jsdom', include: ['src/**/*.test.tsx'] } },
      { extends: true, test: { name: 'logic', environment: 'node', include: ['src/**/*.test.ts'] } },
    ],
  },
});
