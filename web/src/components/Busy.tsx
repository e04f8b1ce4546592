import type { ReactNode } from 'react'

// A text that says something is on its way: a pulsing dot beside it, the text itself steady
// (a pulsing text loses its contrast half of the time).
export function Busy({ children }: { children: ReactNode }) {
  return (
    <span className="inline-flex items-center gap-2">
      <span aria-hidden="true" className="size-2 shrink-0 animate-pulse rounded-full bg-sky-400" />
      {children}
    </span>
  )
}
