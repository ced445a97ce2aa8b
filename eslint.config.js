// Lint for the page (TypeScript and Vue) and the JavaScript of the tests and fakes;
// formatting is Prettier's, so no rule here is about layout.
import js from '@eslint/js';
import { defineConfig } from 'eslint/config';
import prettier from 'eslint-config-prettier';
import vue from 'eslint-plugin-vue';
import globals from 'globals';
import tseslint from 'typescript-eslint';

export default defineConfig(
  { ignores: ['build/', 'dist/', 'node_modules/', 'artifacts/'] },
  js.configs.recommended,
  tseslint.configs.recommended,
  vue.configs['flat/recommended'],
  { files: ['**/*.vue'], languageOptions: { parserOptions: { parser: tseslint.parser } } },
  { files: ['page/**'], languageOptions: { globals: globals.browser } },
  { files: ['tests/**', 'tools/**', '**/*.cjs', 'page/*.config.ts', '*.js'], languageOptions: { globals: globals.node } },
  // End-to-end scripts hand functions to the page, which run there.
  { files: ['tests/e2e/**', 'tests/bench/**'], languageOptions: { globals: globals.browser } },
  // Build configs that Tailwind and PostCSS load as CommonJS.
  { files: ['**/*.cjs'], rules: { '@typescript-eslint/no-require-imports': 'off' } },
  // The fakes hand back the peers' JSON as it is; the tests read into it freely.
  { files: ['tests/fakes/*.d.mts'], rules: { '@typescript-eslint/no-explicit-any': 'off' } },
  {
    rules: {
      // A leading underscore marks what is left unused on purpose.
      '@typescript-eslint/no-unused-vars': ['error', { argsIgnorePattern: '^_', varsIgnorePattern: '^_', ignoreRestSiblings: true }],
      // A wrapped failure carries one readable message by design; the cause is logged where it is caught,
      // and some causes (a parse error quoting a decrypted session) must not travel further.
      'preserve-caught-error': 'off',
    },
  },
  prettier,
);
