import { defineConfig } from 'vitest/config'

export default defineConfig({
  test: {
    include: ['*.test.ts'],
    // Each file starts its own server and browser; a walk through a page takes seconds.
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
})
