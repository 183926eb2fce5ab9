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
    include: ['src/**/*.test.ts'],
    restoreMocks: true,
    // The first import of the component library is slow on a busy two-core machine.
    testTimeout: 30000,
  },
})
