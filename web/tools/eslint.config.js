// ESLint over the client (web/src) and the browser tests (e2e/), with the type information of
// their tsconfig files: typescript-eslint's type-checked rules and React's hooks rules. Run
// from the repository's root, as `make lint` does:
//
//   web/tools/node_modules/.bin/eslint -c web/tools/eslint.config.js --max-warnings 0 web/src e2e

import js from '@eslint/js'
import { defineConfig } from 'eslint/config'
import reactHooks from 'eslint-plugin-react-hooks'
import globals from 'globals'
import tseslint from 'typescript-eslint'

const root = new URL('../..', import.meta.url).pathname

export default defineConfig(
  { ignores: ['web/dist/', 'web/tools/', 'web/src/lib/openapi.ts', '**/node_modules/'] },
  js.configs.recommended,
  tseslint.configs.recommendedTypeChecked,
  {
    languageOptions: { parserOptions: { projectService: true, tsconfigRootDir: root } },
  },
  {
    files: ['web/src/**/*.{ts,tsx}'],
    extends: [reactHooks.configs.flat.recommended],
    languageOptions: { globals: globals.browser },
    rules: {
      // useLoad takes a dependency list as useEffect does.
      'react-hooks/exhaustive-deps': ['error', { additionalHooks: '^useLoad$' }],
    },
  },
  {
    files: ['e2e/**'],
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
  // Plain JavaScript (the corpus and the timing script, which run without a build) has no
  // types to check against.
  { files: ['**/*.{js,mjs}'], extends: [tseslint.configs.disableTypeChecked] },
)
