// Browser paths and the pages they open; moving between them without loading a page.

import { ROLES, type RoleKey } from './roles'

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

// The reader of `slug`; with an audience other than "user" (the view a reader opens on), the
// address of that audience's view.
export const readerPath = (slug: string, audience?: string) =>
  '/docs/' + encodeURIComponent(slug) + (audience && audience !== 'user' && ROLES.some((r) => r.role === audience) ? '?audience=' + audience : '')
export const editorPath = (slug: string) => '/docs/' + encodeURIComponent(slug) + '/edit'

// The audience a reader address asks for: its "audience" parameter (blanks around ignored, any
// letter case) when that names one, else "user".
export function audienceOf(search: string): RoleKey {
  const asked = (new URLSearchParams(search).get('audience') ?? '').trim().toLowerCase()
  return (ROLES.find((r) => r.role === asked)?.role ?? 'user') as RoleKey
}

type Listener = () => void
const listeners = new Set<Listener>()

// Calls `listener` after every navigate(); returns the call that stops it.
export function onNavigate(listener: Listener): () => void {
  listeners.add(listener)
  return () => listeners.delete(listener)
}

// Moves to `path` (which may carry a query) with a new history entry; `state` goes with the
// entry (the reader reads the section to show from it).
export function navigate(path: string, state: unknown = null): void {
  if (path === window.location.pathname + window.location.search) return
  window.history.pushState(state, '', path)
  for (const listener of [...listeners]) listener()
  window.scrollTo(0, 0)
}

// Shows `path` in the address bar without a new history entry and without leaving the page.
export function replaceAddress(path: string): void {
  if (path === window.location.pathname + window.location.search + window.location.hash) return
  window.history.replaceState(window.history.state, '', path)
}

// A click on a link to `path`: a plain left click moves there in the page (with `state`);
// other clicks (a new tab, a new window) are left to the browser.
export function followLink(
  e: { button: number; metaKey: boolean; ctrlKey: boolean; shiftKey: boolean; altKey: boolean; preventDefault(): void },
  path: string,
  state?: unknown,
): void {
  if (e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return
  e.preventDefault()
  navigate(path, state)
}
