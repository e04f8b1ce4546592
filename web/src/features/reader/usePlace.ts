import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react'
import { useLocation } from '../../hooks/useLocation'
import { HEADING_PREFIX, viewShows, type RenderedDocument } from '../../lib/document'
import { isRoleKey, type RoleKey } from '../../lib/roles'
import { audienceOf, pushAddress, readerPath, rememberedScroll, releaseScroll, replaceAddress, scrollBackTo } from '../../lib/routes'

// The section a reader opened from a content search is to show first (its history entry's state).
function sectionToShow(): number | null {
  const section = (window.history.state as { section?: unknown } | null)?.section
  return typeof section === 'number' ? section : null
}

interface Pending {
  fragment: string | null
  y: number | null // a scroll position kept in the history entry, which wins
  section: number | null
}

// Where in the document the reader is: the chosen audience (the address's ?audience=) and the
// place in the page. Opening the page, a reload, Back and Forward come back to the place kept
// in the history entry, else to the section the address names (#install), else to the section
// a search result pointed at. `goTo` moves to a section, in the view that shows it.
export function usePlace(slug: string, doc: RenderedDocument | null) {
  const { query, fragment, hash, visit } = useLocation()
  const audience = audienceOf(query.toString())
  // The place to go to once the view is on screen, and the move it came with.
  const pending = useRef<Pending | null>(null)
  const seen = useRef(-1)
  const [moves, setMoves] = useState(0)

  // The view that shows the section of `fragment`: this one when it does, else its own.
  const viewFor = useCallback(
    (frag: string, current: RoleKey): RoleKey => {
      const index = doc?.fragments.get(frag)
      if (!doc || index === undefined || viewShows(doc, current, index)) return current
      const role = doc.sections[index].role
      return isRoleKey(role) ? role : current
    },
    [doc],
  )

  const goTo = useCallback(
    (frag: string, view: RoleKey | null, push: boolean) => {
      const path = readerPath(slug, view ?? viewFor(frag, audience)) + '#' + encodeURIComponent(frag)
      pending.current = { fragment: frag, y: null, section: null }
      if (push) pushAddress(path)
      else replaceAddress(path)
      setMoves((n) => n + 1) // also when the address stays as it was
    },
    [slug, audience, viewFor],
  )

  // The address names the view on screen: an unknown audience shows (and says) the default.
  const search = query.toString()
  useEffect(() => {
    const want = readerPath(slug, audience)
    if (new URL(want, 'https://pellor.invalid/').searchParams.toString() !== search) replaceAddress(want + hash)
  }, [slug, audience, search, hash])

  // Each move (the page opening, a link to this document, Back, Forward) asks for the place
  // its history entry names, read as the move happens: the entry's scroll position changes
  // as the page loads.
  useLayoutEffect(() => {
    if (seen.current === visit) return
    seen.current = visit
    pending.current = { fragment, y: rememberedScroll(), section: sectionToShow() }
  }, [visit, fragment])

  // Once the view is on screen: to the place asked for.
  useLayoutEffect(() => {
    const place = pending.current
    if (!doc || !place) return
    if (place.y !== null) {
      pending.current = null
      return scrollBackTo(place.y)
    }
    releaseScroll()
    if (place.fragment !== null) {
      const shown = viewFor(place.fragment, audience)
      // In another view: the address names that one, and this runs again when it is shown.
      if (shown !== audience) return replaceAddress(readerPath(slug, shown) + '#' + encodeURIComponent(place.fragment))
      pending.current = null
      const el = document.getElementById(HEADING_PREFIX + place.fragment)
      if (el) return el.scrollIntoView({ block: 'start' })
    }
    pending.current = null
    const id = place.section === null ? null : doc.parts[place.section]?.id
    if (id) document.getElementById(HEADING_PREFIX + id)?.scrollIntoView({ block: 'start' })
  }, [doc, slug, audience, visit, moves, viewFor])

  return { audience, goTo }
}
