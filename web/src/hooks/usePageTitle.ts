import { useEffect } from 'react'

// The window's title while the page is shown: "<what> · pellor".
export function usePageTitle(what: string): void {
  useEffect(() => {
    document.title = what ? `${what} · pellor` : 'pellor'
  }, [what])
}
