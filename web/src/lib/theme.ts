// The colour theme: the system's preference, unless the user chose one with the toggle (kept
// in local storage). Applied as the class "dark" or "light" on the root element before the
// first render, so that no page is drawn in the other theme first.

export type Theme = 'dark' | 'light'
const KEY = 'pellor-theme'

function stored(): Theme | null {
  try {
    const t = localStorage.getItem(KEY)
    return t === 'dark' || t === 'light' ? t : null
  } catch {
    return null // storage may be unavailable (private windows, policies)
  }
}

const system = (): Theme => (window.matchMedia?.('(prefers-color-scheme: light)').matches ? 'light' : 'dark')

export function currentTheme(): Theme {
  return document.documentElement.classList.contains('light') ? 'light' : 'dark'
}

function apply(theme: Theme) {
  const root = document.documentElement
  root.classList.toggle('dark', theme === 'dark')
  root.classList.toggle('light', theme === 'light')
  root.style.colorScheme = theme
  window.dispatchEvent(new Event('pellor-theme'))
}

export function initTheme(): void {
  apply(stored() ?? system())
  window.matchMedia?.('(prefers-color-scheme: light)').addEventListener('change', () => {
    if (stored() === null) apply(system())
  })
}

export function chooseTheme(theme: Theme): void {
  try {
    localStorage.setItem(KEY, theme)
  } catch {
    // the choice holds for this page only
  }
  apply(theme)
}
