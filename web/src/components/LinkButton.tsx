import type { ReactNode } from 'react'
import { navigate } from '../lib/routes'

// A button that looks like a link and moves to `to` without loading a page.
export function LinkButton({ to, children }: { to: string; children: ReactNode }) {
  return (
    <button
      type="button"
      onClick={() => navigate(to)}
      className="cursor-pointer text-sky-400 underline underline-offset-2 hover:text-sky-300"
    >
      {children}
    </button>
  )
}
