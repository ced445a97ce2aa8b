const path = require('path');

const primary = {
  50: '#f0f9ff',
  100: '#e0f2fe',
  200: '#bae6fd',
  300: '#7dd3fc',
  400: '#38bdf8',
  500: '#0ea5e9',
  600: '#0284c7',
  700: '#0369a1',
  800: '#075985',
  900: '#0c3d66',
};
const slate = {
  50: '#f8fafc',
  100: '#f1f5f9',
  200: '#e2e8f0',
  300: '#cbd5e1',
  400: '#94a3b8',
  500: '#64748b',
  600: '#475569',
  700: '#334155',
  800: '#1e293b',
  900: '#0f172a',
  950: '#020617',
};
const red = {
  50: '#fef2f2',
  100: '#fee2e2',
  200: '#fecaca',
  300: '#fca5a5',
  400: '#f87171',
  500: '#ef4444',
  600: '#dc2626',
  700: '#b91c1c',
  800: '#991b1b',
  900: '#7f1d1d',
  950: '#450a0a',
};
const green = { 50: '#f0fdf4', 100: '#dcfce7', 200: '#bbf7d0', 600: '#16a34a', 700: '#15803d', 800: '#166534', 900: '#14532d' };
const yellow = { 50: '#fefce8', 100: '#fef9c3', 200: '#fef08a', 700: '#a16207', 800: '#854d0e', 900: '#713f12' };
const blue = {
  50: '#eff6ff',
  100: '#dbeafe',
  200: '#bfdbfe',
  400: '#60a5fa',
  600: '#2563eb',
  700: '#1d4ed8',
  800: '#1e40af',
  900: '#1e3a8a',
};
const purple = { 400: '#c084fc', 600: '#9333ea' };
const orange = { 600: '#ea580c' };

const colors = { transparent: 'transparent', white: '#fff', primary, slate, red, green, yellow, blue, purple, orange };

const spacing = {
  0: '0px',
  1: '0.25rem',
  1.5: '0.375rem',
  2: '0.5rem',
  3: '0.75rem',
  4: '1rem',
  5: '1.25rem',
  6: '1.5rem',
  8: '2rem',
  12: '3rem',
  16: '4rem',
};

const ease = 'cubic-bezier(0.4, 0, 0.2, 1)';

/** @type {import('tailwindcss').Config} */
module.exports = {
  content: [
    path.join(__dirname, 'index.html'),
    path.join(__dirname, '**/*.{vue,ts}'),
    // The same files as the native build's page inputs: what only tests read is left out.
    '!' + path.join(__dirname, '**/*.test.ts'),
    '!' + path.join(__dirname, '**/*TestKit.ts'),
    '!' + path.join(__dirname, 'vitest.config.ts'),
    '!' + path.join(__dirname, 'node_modules/**'),
  ],
  darkMode: 'class',
  theme: {
    screens: { sm: '640px', lg: '1024px' },
    colors,
    spacing,
    fontFamily: {
      sans: [
        'ui-sans-serif',
        'system-ui',
        'sans-serif',
        '"Apple Color Emoji"',
        '"Segoe UI Emoji"',
        '"Segoe UI Symbol"',
        '"Noto Color Emoji"',
      ],
      mono: ['ui-monospace', 'SFMono-Regular', 'Menlo', 'Monaco', 'Consolas', '"Liberation Mono"', '"Courier New"', 'monospace'],
    },
    fontSize: {
      xs: ['0.75rem', { lineHeight: '1.25rem' }],
      sm: ['0.875rem', { lineHeight: '1.5rem' }],
      base: ['0.875rem', { lineHeight: '1.5rem' }],
      lg: ['1rem', { lineHeight: '1.75rem' }],
      xl: ['1.125rem', { lineHeight: '1.75rem' }],
      '2xl': ['1.25rem', { lineHeight: '2rem' }],
      '3xl': ['1.875rem', { lineHeight: '2.25rem' }],
    },
    fontWeight: { medium: '500', semibold: '600', bold: '700', black: '900' },
    lineHeight: { tight: '1.25' },
    borderRadius: { DEFAULT: '0.25rem', lg: '0.5rem', xl: '0.75rem', full: '9999px' },
    borderWidth: { DEFAULT: '1px', 0: '0px', 2: '2px', 4: '4px' },
    borderColor: ({ theme }) => ({ DEFAULT: '#e5e7eb', ...theme('colors') }),
    boxShadow: {
      sm: '0 1px 2px 0 rgb(0 0 0 / 0.05)',
      md: '0 4px 6px -1px rgb(0 0 0 / 0.1), 0 2px 4px -2px rgb(0 0 0 / 0.1)',
      lg: '0 10px 15px -3px rgb(0 0 0 / 0.1), 0 4px 6px -4px rgb(0 0 0 / 0.1)',
      '2xl': '0 25px 50px -12px rgb(0 0 0 / 0.25)',
      none: 'none',
    },
    ringWidth: { 2: '2px' },
    ringOffsetWidth: { 2: '2px' },
    ringColor: ({ theme }) => ({ DEFAULT: theme('colors.primary.500'), ...theme('colors') }),
    ringOffsetColor: ({ theme }) => theme('colors'),
    width: ({ theme }) => ({ ...theme('spacing'), full: '100%' }),
    height: ({ theme }) => ({ ...theme('spacing'), full: '100%' }),
    minWidth: { 0: '0px' },
    maxWidth: { lg: '32rem', '2xl': '42rem', '7xl': '80rem' },
    minHeight: { screen: '100vh', touch: '44px' },
    maxHeight: { 0: '0px', screen: '100vh' },
    zIndex: { 40: '40', 50: '50' },
    opacity: { 0: '0', 90: '0.9', 100: '1' },
    backdropBlur: { sm: '4px' },
    scale: { 105: '1.05' },
    rotate: { 180: '180deg' },
    lineClamp: { 2: '2' },
    flex: { 1: '1 1 0%' },
    gridTemplateColumns: {
      1: 'repeat(1, minmax(0, 1fr))',
      2: 'repeat(2, minmax(0, 1fr))',
      3: 'repeat(3, minmax(0, 1fr))',
      4: 'repeat(4, minmax(0, 1fr))',
    },
    gridColumn: { 'span-2': 'span 2 / span 2' },
    backgroundImage: {
      'gradient-to-b': 'linear-gradient(to bottom, var(--tw-gradient-stops))',
      'gradient-to-br': 'linear-gradient(to bottom right, var(--tw-gradient-stops))',
    },
    transitionProperty: {
      none: 'none',
      all: 'all',
      DEFAULT:
        'color, background-color, border-color, text-decoration-color, fill, stroke, opacity, box-shadow, transform, filter, backdrop-filter',
      colors: 'color, background-color, border-color, text-decoration-color, fill, stroke',
      opacity: 'opacity',
      shadow: 'box-shadow',
      transform: 'transform',
    },
    transitionTimingFunction: { DEFAULT: ease },
    transitionDuration: { DEFAULT: '150ms', 100: '100ms', 150: '150ms', 200: '200ms', 300: '300ms' },
    extend: {},
  },
  plugins: [],
};
