// The one way the client talks to the server: JSON over fetch with a time limit, failures as
// ApiError with the server's own message when it sent one.
//
//   const { docs } = (await api.listDocsDetailed()) ?? {}
//   try { await api.createComment(slug, input) } catch (e) { show((e as ApiError).message) }

export const REQUEST_TIMEOUT_MS = 15_000

export class ApiError extends Error {
  override name = 'ApiError'
  // The HTTP status, or 0 when no answer arrived.
  readonly status: number
  // The envelope's "code", or "timeout" / "network" when no answer arrived.
  readonly code?: string

  constructor(message: string, status: number, code?: string) {
    super(message)
    this.status = status
    this.code = code
  }
}

// What to tell the user about a failure: the server's message, or for a request that never
// got an answer, a sentence rather than the browser's own words ("Failed to fetch").
export function describeError(err: unknown): string {
  if (err instanceof ApiError && err.code === 'network') return 'The server could not be reached. Check the connection, then try again.'
  return err instanceof Error ? err.message : String(err)
}

export interface RequestOptions {
  method?: string
  body?: unknown
  headers?: Record<string, string>
  signal?: AbortSignal
  // Sees the answer's headers before its body is read (also for failures).
  onHeaders?: (headers: Headers) => void
}

interface Envelope {
  error?: { code?: unknown; message?: unknown }
}

export async function apiRequest<T = unknown>(path: string, options: RequestOptions = {}): Promise<T | null> {
  const { method = 'GET', body, headers = {}, signal, onHeaders } = options
  const controller = new AbortController()
  const timer = setTimeout(() => controller.abort(), REQUEST_TIMEOUT_MS)
  const forward = () => controller.abort()
  if (signal?.aborted) controller.abort()
  signal?.addEventListener('abort', forward, { once: true })
  try {
    const sent = new Headers({ Accept: 'application/json' })
    if (body !== undefined) sent.set('Content-Type', 'application/json')
    for (const [name, value] of Object.entries(headers)) sent.set(name, value)
    const res = await fetch(path, {
      method,
      headers: sent,
      body: body === undefined ? undefined : JSON.stringify(body),
      credentials: 'same-origin',
      signal: controller.signal,
    })
    onHeaders?.(res.headers)
    if (res.status === 204) return null
    const text = await res.text()
    let parsed: unknown = null
    if (text !== '') {
      try {
        parsed = JSON.parse(text)
      } catch {
        parsed = null
      }
    }
    if (res.status < 200 || res.status > 299) {
      const error = (parsed as Envelope | null)?.error
      const message =
        typeof error?.message === 'string' && error.message !== '' ? error.message : `${res.status} ${res.statusText}`
      throw new ApiError(message, res.status, typeof error?.code === 'string' ? error.code : undefined)
    }
    return parsed as T | null
  } catch (err) {
    if (err instanceof ApiError) throw err
    if (controller.signal.aborted || (err instanceof Error && err.name === 'AbortError')) {
      throw new ApiError('Request timed out or was cancelled', 0, 'timeout')
    }
    const message = err instanceof Error && err.message ? err.message : 'Network unreachable'
    throw new ApiError(message, 0, 'network')
  } finally {
    clearTimeout(timer)
    signal?.removeEventListener('abort', forward)
  }
}

// The number of level-2 sections of each kind in a document.
export interface AudienceCounts {
  user: number
  operator: number
  developer: number
  common: number
}

export interface DocMeta {
  slug: string
  title: string
  size: number
  modified: string
  comments?: number
  // Absent when the server could not read the document.
  audiences?: AudienceCounts
}

export interface DocList {
  docs?: DocMeta[]
}

export interface Doc {
  slug: string
  title: string
  content: string
  size: number
  modified: string
  // The answer's ETag header (not a member): what a save sends back as If-Match.
  etag?: string
}

// What a save expects to find on the server: the tag of the text it replaces (If-Match), or
// no document at all (If-None-Match: *) when it creates one.
export type SaveCondition = { ifMatch: string } | { create: true }

export interface Comment {
  id: string
  role: string
  author: string
  timestamp: string
  content: string
}

export interface CommentList {
  comments?: Comment[]
}

export interface CommentInput {
  author: string
  role: string
  content: string
}

// One section that matches a search of the content.
export interface SearchHit {
  slug: string
  title: string
  heading: string
  audience: string // an audience, or "common"
  section: number // its place among the document's parts (segments.splitSections)
  snippet: string // HTML-escaped, each match in <mark>…</mark>
  score: number
}

export interface SearchResults {
  results?: SearchHit[]
}

export interface CommentStats {
  total: number
  latest_at?: string
}

const docPath = (slug: string) => '/api/docs/' + encodeURIComponent(slug)

// A request whose answer carries a document and its ETag.
async function withETag<T extends object>(path: string, options: RequestOptions = {}): Promise<(T & { etag?: string }) | null> {
  let etag: string | undefined
  const doc = await apiRequest<T>(path, { ...options, onHeaders: (h) => (etag = h.get('ETag') ?? undefined) })
  return doc && { ...doc, etag }
}

function conditionHeaders(condition?: SaveCondition): Record<string, string> {
  if (!condition) return {}
  if ('create' in condition) return { 'If-None-Match': '*' }
  return condition.ifMatch ? { 'If-Match': condition.ifMatch } : {}
}

export const api = {
  listDocsDetailed: () => apiRequest<DocList>('/api/docs?counts=1&audiences=1'),
  searchContent: (q: string, audience: string, signal?: AbortSignal) =>
    apiRequest<SearchResults>('/api/search?' + new URLSearchParams(audience ? { q, audience, limit: '10' } : { q, limit: '10' }), { signal }),
  docStats: (slug: string, audience: string) =>
    apiRequest<CommentStats>(docPath(slug) + '/stats?audience=' + encodeURIComponent(audience)),
  getDoc: (slug: string) => withETag<Doc>(docPath(slug) + '?format=json'),
  saveDoc: (slug: string, content: string, title: string, condition?: SaveCondition) =>
    withETag<Partial<Doc>>(docPath(slug), {
      method: 'POST',
      body: { content, title },
      headers: conditionHeaders(condition),
    }),
  deleteDoc: (slug: string) => apiRequest(docPath(slug), { method: 'DELETE' }),
  listComments: (slug: string) => apiRequest<CommentList>(docPath(slug) + '/comments'),
  createComment: (slug: string, input: CommentInput) =>
    apiRequest<{ comment?: Comment }>(docPath(slug) + '/comments', { method: 'POST', body: input }),
  deleteComment: (slug: string, id: string) =>
    apiRequest(docPath(slug) + '/comments/' + encodeURIComponent(id), { method: 'DELETE' }),
}
