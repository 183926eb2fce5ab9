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
    // The component library's CommonJS build is some two thousand modules to find, read and
    // compile; its one-file ES build (the same version, still the development build) loads in
    // a third of the time.
    alias: [{ find: /^naive-ui$/, replacement: 'naive-ui/dist/index.mjs' }],
    include: ['src/**/*.test.ts'],
    // A worker's test files share its document and the libraries it loaded (a fresh worker per
    // file spent more time loading them than testing); testSetup.ts puts back what a fresh
    // worker would give each file.
    isolate: false,
    setupFiles: ['src/testSetup.ts'],
    restoreMocks: true,
    // The first import of the component library is slow on a busy two-core machine.
    testTimeout: 30000,
  },
})
