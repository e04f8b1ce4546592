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
  return ROLES.find((r) => r.role === asked)?.role ?? 'user'
}

// The address as the pages see it (hooks/useLocation.ts). Every change of it tells the
// watchers: the moves (navigate(), Back and Forward), which open a page or a place in it anew
// and are counted, and a page rewriting its own address (pushAddress(), replaceAddress()).
type Listener = () => void
const watchers = new Set<Listener>()
let visits = 0

const here = () => window.location.pathname + window.location.search + window.location.hash

function changed(move: boolean): void {
  if (move) visits++
  noteShown()
  for (const watcher of [...watchers]) watcher()
}

function onPopState(): void {
  // Back or Forward away from unsaved work: asked first, and put back when refused.
  if (!mayLeave()) return restoreShown()
  holdScroll()
  changed(true)
}

// Calls `listener` after every change of the address; returns the call that stops it. Back
// and Forward are followed while anybody watches.
export function watchAddress(listener: Listener): () => void {
  if (watchers.size === 0) {
    noteShown()
    window.addEventListener('popstate', onPopState)
  }
  watchers.add(listener)
  return () => {
    watchers.delete(listener)
    if (watchers.size === 0) window.removeEventListener('popstate', onPopState)
  }
}

// The number of moves so far and the address: another text after every change of either.
export const addressKey = (): string => `${visits} ${here()}`

export interface Place {
  route: Route
  query: URLSearchParams
  fragment: string | null // the address's fragment, percent-decoded where it can be, without "#"
  hash: string // the fragment as written, with its "#" ('' without one)
  visit: number // the moves so far: another number after each move
}

// The fragment of an address's hash ("#a%20b" → "a b"); malformed percent-encoding as written.
export function hashFragment(hash: string): string | null {
  if (hash === '' || hash === '#') return null
  const raw = hash.replace(/^#/, '')
  try {
    return decodeURIComponent(raw)
  } catch {
    return raw
  }
}

// What addressKey() stands for.
export function placeOf(key: string): Place {
  const cut = key.indexOf(' ')
  const url = new URL(key.slice(cut + 1), 'https://pellor.invalid/')
  return { route: parseRoute(url.pathname), query: url.searchParams, fragment: hashFragment(url.hash), hash: url.hash, visit: Number(key.slice(0, cut)) }
}

// A page holding work the user would lose (the editor with unsaved changes) registers a test
// for it here; leaving then asks first, in the page and when the browser leaves it.
export const LEAVE_QUESTION = 'You have unsaved changes. Leave this page and lose them?'
let unsaved: (() => boolean) | null = null

export function guardLeaving(hasUnsaved: () => boolean): () => void {
  const onUnload = (e: BeforeUnloadEvent) => {
    if (!hasUnsaved()) return
    e.preventDefault()
    e.returnValue = '' // older browsers need it set
  }
  unsaved = hasUnsaved
  window.addEventListener('beforeunload', onUnload)
  return () => {
    if (unsaved === hasUnsaved) unsaved = null
    window.removeEventListener('beforeunload', onUnload)
  }
}

// True when nothing would be lost by leaving, or the user says to leave anyway.
export function mayLeave(): boolean {
  return !unsaved?.() || window.confirm(LEAVE_QUESTION)
}

// The entry on screen, so that a refused Back or Forward can be put back.
let shown = { url: '', state: null as unknown }
function noteShown(): void {
  shown = { url: here(), state: window.history.state }
}
function restoreShown(): void {
  window.history.pushState(shown.state, '', shown.url)
}

// Where the window was scrolled to, kept in the history entry, so that Back, Forward and a
// reload come back to the same place.
// While a page that was just opened has not put itself where it was, the scrolling that its
// loading causes is no place to keep.
let holdUntil = 0
export function holdScroll(): void {
  holdUntil = Date.now() + 3000
}
export function releaseScroll(): void {
  holdUntil = 0
}
export function rememberScroll(): void {
  if (Date.now() < holdUntil) return
  const state = (window.history.state ?? {}) as Record<string, unknown>
  if (state.scrollY === window.scrollY) return
  window.history.replaceState({ ...state, scrollY: window.scrollY }, '')
}
// Keeps the place in the page in its history entry as the reader scrolls (once the scrolling
// has paused); returns the call that stops it.
export function keepScrollPlace(): () => void {
  let timer: ReturnType<typeof setTimeout> | undefined
  const scrolled = () => {
    clearTimeout(timer)
    timer = setTimeout(rememberScroll, 200)
  }
  window.addEventListener('scroll', scrolled, { passive: true })
  return () => {
    window.removeEventListener('scroll', scrolled)
    clearTimeout(timer)
  }
}
export function rememberedScroll(): number | null {
  const y = (window.history.state as { scrollY?: unknown } | null)?.scrollY
  return typeof y === 'number' ? y : null
}

// A new history entry for `path` on the page on screen (a section of the same document):
// nothing is loaded, the place left is kept in the entry left.
export function pushAddress(path: string): void {
  if (path === here()) return
  rememberScroll()
  window.history.pushState(null, '', path)
  changed(false)
}

// Scrolls to `y`; while the page is still too short for it (parts that load later, such as
// search results), scrolls again as it grows, for a moment, unless the user scrolls first.
export function scrollBackTo(y: number): void {
  window.scrollTo(0, y)
  if (Math.abs(window.scrollY - y) < 2 || typeof ResizeObserver === 'undefined') return releaseScroll()
  const stop = () => {
    releaseScroll()
    observer.disconnect()
    clearTimeout(timer)
    for (const e of ['wheel', 'touchstart', 'keydown']) window.removeEventListener(e, stop)
  }
  const observer = new ResizeObserver(() => {
    window.scrollTo(0, y)
    if (Math.abs(window.scrollY - y) < 2) stop()
  })
  const timer = setTimeout(stop, 2000)
  observer.observe(document.body)
  for (const e of ['wheel', 'touchstart', 'keydown']) window.addEventListener(e, stop, { once: true, passive: true })
}

// Moves to `path` (which may carry a query and a fragment) with a new history entry; `state`
// goes with the entry (the reader reads the section to show from it). Asks first when the
// page holds unsaved work.
export function navigate(path: string, state: unknown = null): void {
  if (path === here()) return
  if (!mayLeave()) return
  unsaved = null
  rememberScroll()
  holdScroll()
  window.history.pushState(state, '', path)
  changed(true)
  if (!new URL(path, window.location.href).hash) window.scrollTo(0, 0)
}

// Shows `path` in the address bar without a new history entry and without leaving the page.
export function replaceAddress(path: string): void {
  if (path === here()) return
  window.history.replaceState(window.history.state, '', path)
  changed(false)
}

interface Click {
  button: number
  metaKey: boolean
  ctrlKey: boolean
  shiftKey: boolean
  altKey: boolean
}

// A plain left click on a link, which the client follows in the page; any other click (a new
// tab, a new window) is the browser's.
export const isPlainClick = (e: Click): boolean => e.button === 0 && !e.metaKey && !e.ctrlKey && !e.shiftKey && !e.altKey

// A click on a link to `path`: a plain left click moves there in the page (with `state`);
// other clicks are left to the browser.
export function followLink(e: Click & { preventDefault(): void }, path: string, state?: unknown): void {
  if (!isPlainClick(e)) return
  e.preventDefault()
  navigate(path, state)
}
