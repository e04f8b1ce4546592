import { Moon, Sun } from 'lucide-react'
import { useEffect, useState } from 'react'
import { chooseTheme, currentTheme } from '../lib/theme'

// Switches between the dark and the light theme; the choice is kept for later visits.
export function ThemeToggle() {
  const [theme, setTheme] = useState(currentTheme)
  useEffect(() => {
    const follow = () => setTheme(currentTheme())
    window.addEventListener('pellor-theme', follow)
    return () => window.removeEventListener('pellor-theme', follow)
  }, [])
  const next = theme === 'dark' ? 'light' : 'dark'
  const label = `Switch to the ${next} theme`
  return (
    <button
      type="button"
      onClick={() => chooseTheme(next)}
      aria-label={label}
      title={label}
      className="grid size-9 shrink-0 cursor-pointer place-items-center rounded-md border border-ink-700 text-ink-200 hover:border-ink-600 hover:bg-ink-800 hover:text-ink-50 focus-visible:outline-2 focus-visible:outline-sky-400"
    >
      {theme === 'dark' ? <Sun className="size-4" aria-hidden="true" /> : <Moon className="size-4" aria-hidden="true" />}
    </button>
  )
}
