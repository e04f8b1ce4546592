import { useEffect, useState, type ReactNode } from 'react'
import { Header } from './components/Header'
import { LinkButton } from './components/LinkButton'
import { EditorPage } from './features/editor/EditorPage'
import { DocumentIndex } from './features/index/DocumentIndex'
import { DocumentView } from './features/reader/DocumentView'
import { mountAccountMenu } from './lib/account'
import { onNavigate, parseRoute, type Route } from './lib/routes'

function NotFound() {
  return (
    <p className="py-16 text-center text-ink-300">
      Nothing here. <LinkButton to="/">Return to the documentation index</LinkButton>.
    </p>
  )
}

function page(route: Route): ReactNode {
  switch (route.name) {
    case 'index':
      return <DocumentIndex />
    case 'view':
      return <DocumentView slug={route.slug!} />
    case 'edit':
      return <EditorPage slug={route.slug!} />
    default:
      return <NotFound />
  }
}

// The frame: the header, and under it the page of the current path. A page is built afresh
// whenever the route's name or slug changes, so nothing carries over between documents.
export function App() {
  const [route, setRoute] = useState(() => parseRoute(window.location.pathname))

  useEffect(() => {
    const update = () => setRoute(parseRoute(window.location.pathname))
    const stop = onNavigate(update)
    window.addEventListener('popstate', update)
    return () => {
      stop()
      window.removeEventListener('popstate', update)
    }
  }, [])

  useEffect(() => mountAccountMenu(), [])

  return (
    <>
      <Header />
      <main key={`${route.name}:${route.slug ?? ''}`} className="mx-auto w-full max-w-7xl px-4 pt-6 pb-16 sm:px-6 sm:pt-8">
        {page(route)}
      </main>
    </>
  )
}
