/// <reference types="vitest/config" />
import tailwindcss from '@tailwindcss/vite'
import react from '@vitejs/plugin-react'
import { defineConfig } from 'vite'

// `npm run dev` serves the client with hot reload and hands the API and sign-in paths to a
// running pellor (PELLOR_URL, by default the address `make run` listens on).
const backend = process.env.PELLOR_URL ?? 'http://127.0.0.1:8080'

export default defineConfig({
  plugins: [react(), tailwindcss()],
  server: {
    proxy: {
      '/api': backend,
      '/auth': backend,
    },
  },
  build: {
    // One script and one style sheet: the server embeds exactly what lands in dist/.
    chunkSizeWarningLimit: 1024,
  },
  test: {
    include: ['src/**/*.test.{ts,tsx}'],
  },
})
