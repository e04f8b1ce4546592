import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react'
import { HEADING_PREFIX, viewShows, type RenderedDocument } from '../../lib/document'
import { isRoleKey, type RoleKey } from '../../lib/roles'
import { audienceOf, onNavigate, parseRoute, pushAddress, readerPath, rememberedScroll, releaseScroll, replaceAddress, scrollBackTo } from '../../lib/routes'

// The section a reader opened from a content search is to show first (its history entry's state).
function sectionToShow(): number | null {
  const section = (window.history.state as { section?: unknown } | null)?.section
  return typeof section === 'number' ? section : null
}

const fragmentOfHash = (hash: string) => {
  try {
    return decodeURIComponent(hash.replace(/^#/, ''))
  } catch {
    return hash.replace(/^#/, '')
  }
}

// Where in the document the reader is: the chosen audience (in the address: ?audience=) and
// the place in the page. Opening the page, a reload, Back and Forward come back to the place
// kept in the history entry, else to the section the address names (#install), else to the
// section a search result pointed at. `goTo` moves to a section, in the view that shows it.
export function usePlace(slug: string, doc: RenderedDocument | null) {
  const [audience, setAudience] = useState<RoleKey>(() => audienceOf(window.location.search))
  const [moves, setMoves] = useState(0)
  const pending = useRef<{ fragment: string | null; y: number | null } | null>({
    fragment: window.location.hash ? fragmentOfHash(window.location.hash) : null,
    y: rememberedScroll(),
  })
  const fromSearch = useRef(sectionToShow())

  // The view that shows the section of `fragment`: this one when it does, else its own.
  const viewFor = useCallback(
    (fragment: string, current: RoleKey): RoleKey => {
      const index = doc?.fragments.get(fragment)
      if (!doc || index === undefined || viewShows(doc, current, index)) return current
      const role = doc.sections[index].role
      return isRoleKey(role) ? role : current
    },
    [doc],
  )

  const goTo = useCallback(
    (fragment: string, view: RoleKey | null, push: boolean) => {
      const v = view ?? viewFor(fragment, audience)
      const path = readerPath(slug, v) + '#' + encodeURIComponent(fragment)
      if (push) pushAddress(path)
      else replaceAddress(path)
      pending.current = { fragment, y: null }
      setAudience(v)
      setMoves((n) => n + 1)
    },
    [slug, audience, viewFor],
  )

  // Back and forward between places in this document, and links from it to itself.
  useEffect(() => {
    const follow = () => {
      // Leaving for another page is the frame's business.
      const route = parseRoute(window.location.pathname)
      if (route.name !== 'view' || route.slug !== slug) return
      setAudience(audienceOf(window.location.search))
      pending.current = { fragment: window.location.hash ? fragmentOfHash(window.location.hash) : null, y: rememberedScroll() }
      setMoves((n) => n + 1)
    }
    const stop = onNavigate(follow)
    window.addEventListener('popstate', follow)
    return () => {
      stop()
      window.removeEventListener('popstate', follow)
    }
  }, [slug])

  // Once the view is on screen: to the place asked for.
  useLayoutEffect(() => {
    if (!doc || !pending.current) return
    const { fragment, y } = pending.current
    pending.current = null
    if (y !== null) return scrollBackTo(y)
    releaseScroll()
    if (fragment !== null) {
      const shown = viewFor(fragment, audience)
      if (shown !== audience) return goTo(fragment, shown, false)
      const el = document.getElementById(HEADING_PREFIX + fragment)
      if (el) return el.scrollIntoView({ block: 'start' })
    }
    const section = fromSearch.current
    fromSearch.current = null
    const id = section === null ? null : doc.parts[section]?.id
    if (id) document.getElementById(HEADING_PREFIX + id)?.scrollIntoView({ block: 'start' })
  }, [doc, audience, moves, viewFor, goTo])

  return { audience, setAudience, goTo }
}
