import { useEffect, useState, type ReactNode } from 'react'
import { Header } from './components/Header'
import { LinkTo } from './components/LinkTo'
import { EditorPage } from './features/editor/EditorPage'
import { DocumentIndex } from './features/index/DocumentIndex'
import { DocumentView } from './features/reader/DocumentView'
import { usePageTitle } from './hooks/usePageTitle'
import { mountAccountMenu } from './lib/account'
import { holdScroll, mayLeave, noteShown, onNavigate, parseRoute, rememberScroll, replaceAddress, restoreShown, type Route } from './lib/routes'

function NotFound() {
  usePageTitle('Not found')
  return (
    <p className="py-16 text-center text-ink-300">
      Nothing here. <LinkTo to="/">Return to the documentation index</LinkTo>.
    </p>
  )
}

function page(route: Route, query: string): ReactNode {
  switch (route.name) {
    case 'index':
      return <DocumentIndex query={query} />
    case 'view':
      return <DocumentView slug={route.slug!} />
    case 'edit':
      return <EditorPage slug={route.slug!} />
    default:
      return <NotFound />
  }
}

const queryOf = (search: string) => new URLSearchParams(search).get('q') ?? ''

// The frame: a skip link, the header, and under it the page of the current path. A page is
// built afresh whenever the route's name or slug changes, so nothing carries over between
// documents. The index's search text lives in the address (?q=), so Back brings it back.
export function App() {
  const [route, setRoute] = useState(() => parseRoute(window.location.pathname))
  const [query, setQuery] = useState(() => queryOf(window.location.search))

  useEffect(() => {
    noteShown()
    const update = () => {
      setRoute(parseRoute(window.location.pathname))
      setQuery(queryOf(window.location.search))
    }
    const back = () => {
      // Back or Forward away from unsaved work: asked first, and put back when refused.
      if (!mayLeave()) return restoreShown()
      holdScroll()
      noteShown()
      update()
    }
    const stop = onNavigate(update)
    window.addEventListener('popstate', back)
    // The place in the page is kept in its history entry as the reader scrolls.
    let timer: ReturnType<typeof setTimeout> | undefined
    const scrolled = () => {
      clearTimeout(timer)
      timer = setTimeout(rememberScroll, 200)
    }
    window.addEventListener('scroll', scrolled, { passive: true })
    return () => {
      stop()
      window.removeEventListener('popstate', back)
      window.removeEventListener('scroll', scrolled)
      clearTimeout(timer)
    }
  }, [])

  useEffect(() => mountAccountMenu(), [])

  const search = (q: string) => {
    setQuery(q)
    if (route.name === 'index') replaceAddress(q.trim() ? '/?q=' + encodeURIComponent(q) : '/')
  }

  return (
    <>
      <a href="#main" className="skip-link">
        Skip to content
      </a>
      <Header query={query} onQuery={search} onIndex={route.name === 'index'} />
      <main
        id="main"
        tabIndex={-1}
        key={`${route.name}:${route.slug ?? ''}`}
        className="mx-auto w-full max-w-7xl px-3 pt-5 pb-16 focus:outline-none sm:px-6 sm:pt-8"
      >
        {page(route, query)}
      </main>
    </>
  )
}
