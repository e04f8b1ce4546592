// Class lists shared by the pages' buttons, fields and cards.

export const card = 'rounded-xl border border-ink-700 bg-ink-850'

const button =
  'inline-flex cursor-pointer items-center justify-center gap-1.5 rounded-md text-sm font-medium transition-colors disabled:cursor-not-allowed disabled:opacity-50 focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-sky-400'

// A quiet button: outlined, for secondary actions.
export const secondaryButton = `${button} border border-ink-700 bg-ink-850 px-3 py-1.5 text-ink-200 hover:border-ink-600 hover:bg-ink-800 hover:text-white`

// The one main action of a form or page.
export const primaryButton = `${button} bg-sky-500 px-3.5 py-1.5 text-ink-950 hover:bg-sky-400 disabled:hover:bg-sky-500`

export const dangerButton = `${button} border border-ink-700 bg-ink-850 px-2 py-1.5 text-ink-300 hover:border-red-500/60 hover:bg-red-500/10 hover:text-red-400`

export const field =
  'w-full rounded-md border border-ink-700 bg-ink-900 px-3 py-2 text-sm text-ink-100 placeholder:text-ink-400 focus:border-sky-500 focus:outline-none focus:ring-2 focus:ring-sky-500/30'
