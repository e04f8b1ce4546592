import type { ReactNode } from 'react'

// A page that has only a line to show: it is loading, or there is nothing to show and why.
export function PageNote({ children }: { children: ReactNode }) {
  return <p className="py-16 text-center text-sm text-ink-300">{children}</p>
}
