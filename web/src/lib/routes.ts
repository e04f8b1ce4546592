// Browser paths and the pages they open; moving between them without loading a page.

export type RouteName = 'index' | 'view' | 'edit' | 'notfound'

export interface Route {
  name: RouteName
  slug?: string
  section: RouteName
}

const route = (name: RouteName, slug?: string): Route => (slug === undefined ? { name, section: name } : { name, slug, section: name })

export function parseRoute(path: string): Route {
  const trimmed = path.replace(/\/+$/, '') || '/'
  if (trimmed === '/') return route('index')
  const pieces = trimmed.split('/').filter((p) => p !== '')
  if (pieces[0] !== 'docs' || pieces.length < 2) return route('notfound')
  let slug: string
  try {
    slug = decodeURIComponent(pieces[1])
  } catch {
    return route('notfound') // malformed percent-encoding names no document
  }
  return route(pieces[2] === 'edit' ? 'edit' : 'view', slug)
}

export const readerPath = (slug: string) => '/docs/' + encodeURIComponent(slug)
export const editorPath = (slug: string) => readerPath(slug) + '/edit'

type Listener = () => void
const listeners = new Set<Listener>()

// Calls `listener` after every navigate(); returns the call that stops it.
export function onNavigate(listener: Listener): () => void {
  listeners.add(listener)
  return () => listeners.delete(listener)
}

export function navigate(path: string): void {
  if (path === window.location.pathname) return
  window.history.pushState(null, '', path)
  for (const listener of [...listeners]) listener()
  window.scrollTo(0, 0)
}
