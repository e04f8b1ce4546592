import type { AnchorHTMLAttributes, ReactNode } from 'react'
import { followLink } from '../lib/routes'

type Props = AnchorHTMLAttributes<HTMLAnchorElement> & {
  to: string
  children: ReactNode
  // Without the link look, for links drawn as buttons or cards (className says how).
  plain?: boolean
}

// A real link to a page of the client: a plain click moves there without loading a page,
// a click with a modifier (or the middle button) opens it in a new tab or window as usual.
export function LinkTo({ to, children, plain = false, className = '', onClick, ...rest }: Props) {
  return (
    <a
      href={to}
      onClick={(e) => {
        onClick?.(e)
        if (!e.defaultPrevented) followLink(e, to)
      }}
      className={plain ? className : `text-sky-400 underline underline-offset-2 hover:text-sky-300 ${className}`}
      {...rest}
    >
      {children}
    </a>
  )
}
