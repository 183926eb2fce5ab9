import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'

export default defineConfig({
  plugins: [vue()],
  // Relative asset URLs: the page is served from the web shell's root, from the window's own
  // URI scheme, and possibly under a path prefix.
  base: './',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // Embedded into the executable, so keep the output free of source maps.
    sourcemap: false,
    chunkSizeWarningLimit: 1024,
  },
  test: {
    environment: 'happy-dom',
    // Each test file starts in a fresh worker, and the component library's CommonJS build is
    // some two thousand modules to find, read and compile there; its one-file ES build (the
    // same version, still the development build) takes half the time.
    alias: [{ find: /^naive-ui$/, replacement: 'naive-ui/dist/index.mjs' }],
    include: ['src/**/*.test.ts'],
    isolate: false,
    setupFiles: ['src/testSetup.ts'],
    restoreMocks: true,
    // The first import of the component library is slow on a busy two-core machine.
    testTimeout: 30000,
  },
})
