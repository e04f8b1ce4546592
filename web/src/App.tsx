import { useEffect, useState, type ReactNode } from 'react'
import { Header } from './components/Header'
import { LinkTo } from './components/LinkTo'
import { EditorPage } from './features/editor/EditorPage'
import { DocumentIndex } from './features/index/DocumentIndex'
import { DocumentView } from './features/reader/DocumentView'
import { usePageTitle } from './hooks/usePageTitle'
import { mountAccountMenu } from './lib/account'
import { useLocation } from './hooks/useLocation'
import { keepScrollPlace, replaceAddress, type Route } from './lib/routes'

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

// The frame: a skip link, the header, and under it the page of the current path. A page is
// built afresh whenever the route's name or slug changes, so nothing carries over between
// documents. The index's search text lives in the address (?q=), so Back brings it back; what
// is typed on another page stays in the header until it is sent.
export function App() {
  const { route, query, visit } = useLocation()
  const [typed, setTyped] = useState({ text: '', visit: -1 })
  const text = typed.visit === visit ? typed.text : (query.get('q') ?? '')

  useEffect(() => keepScrollPlace(), [])
  useEffect(() => mountAccountMenu(), [])

  const search = (q: string) => {
    setTyped({ text: q, visit })
    if (route.name === 'index') replaceAddress(q.trim() ? '/?q=' + encodeURIComponent(q) : '/')
  }

  return (
    <>
      <a href="#main" className="skip-link">
        Skip to content
      </a>
      <Header query={text} onQuery={search} onIndex={route.name === 'index'} />
      <main
        id="main"
        tabIndex={-1}
        key={`${route.name}:${route.slug ?? ''}`}
        className="mx-auto w-full max-w-7xl px-3 pt-5 pb-16 focus:outline-none sm:px-6 sm:pt-8"
      >
        {page(route, text)}
      </main>
    </>
  )
}
