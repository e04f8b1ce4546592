// The one way the client talks to the server: JSON over fetch with a time limit, failures as
// ApiError with the server's own message when it sent one.
//
//   const { docs } = (await api.listDocsDetailed()) ?? {}
//   try { await api.createComment(slug, input) } catch (e) { show((e as ApiError).message) }

import type { components, operations } from './openapi'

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

// The API's answers and bodies as its OpenAPI document describes them (./openapi.ts, generated
// from backend/router/openapi.json).
type Schemas = components['schemas']

// The JSON answer operation `Op` gives with `Status` (unknown, which no caller can read
// members of, when the document gives it none).
type Answer<Op extends keyof operations, Status extends number = 200> = operations[Op]['responses'] extends Record<
  Status,
  { content: { 'application/json': infer T } }
>
  ? T
  : unknown

export type Role = Schemas['Role']
export type AudienceCounts = Schemas['AudienceCounts']
export type DocMeta = Schemas['DocMeta']
export type Comment = Schemas['Comment']
export type CommentStats = Schemas['CommentStats']
export type SearchHit = Schemas['SearchHit']
export type ClientConfig = Schemas['ClientConfig']
export type Profile = Schemas['Profile']

// A document with its answer's ETag header (not a member): what a save sends back as If-Match.
export type Doc = Schemas['Doc'] & { etag?: string }

// What the client posts as a comment: always all three members, for one of the audiences.
export type CommentInput = Required<Pick<Schemas['CommentInput'], 'author' | 'content'>> & { role: Role }

// What a save expects to find on the server: the tag of the text it replaces (If-Match), or
// no document at all (If-None-Match: *) when it creates one.
export type SaveCondition = { ifMatch: string } | { create: true }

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

// Every call the client makes. The reads take an abort signal, which the pages' loads pass
// (hooks/useLoad.ts), so that a read nobody waits for any more stops.
export const api = {
  config: (signal?: AbortSignal) => apiRequest<Answer<'config'>>('/api/config', { signal }),
  profile: (signal?: AbortSignal) => apiRequest<Answer<'profile'>>('/api/auth/profile', { signal }),
  listDocsDetailed: (signal?: AbortSignal) => apiRequest<Answer<'listDocs'>>('/api/docs?counts=1&audiences=1', { signal }),
  // Sections matching `q`, of one audience's view or ('') of every audience.
  searchContent: (q: string, audience: Role | '', signal?: AbortSignal) =>
    apiRequest<Answer<'search'>>('/api/search?' + new URLSearchParams(audience ? { q, audience, limit: '10' } : { q, limit: '10' }).toString(), {
      signal,
    }),
  docStats: (slug: string, audience: Role, signal?: AbortSignal) =>
    apiRequest<Answer<'docStats'>>(docPath(slug) + '/stats?audience=' + audience, { signal }),
  getDoc: (slug: string, signal?: AbortSignal) => withETag<Answer<'getDoc'>>(docPath(slug) + '?format=json', { signal }),
  saveDoc: (slug: string, content: string, title: string, condition?: SaveCondition) =>
    withETag<Answer<'saveDoc'>>(docPath(slug), {
      method: 'POST',
      body: { content, title },
      headers: conditionHeaders(condition),
    }),
  deleteDoc: (slug: string) => apiRequest<null>(docPath(slug), { method: 'DELETE' }),
  listComments: (slug: string, signal?: AbortSignal) => apiRequest<Answer<'listComments'>>(docPath(slug) + '/comments', { signal }),
  createComment: (slug: string, input: CommentInput) =>
    apiRequest<Answer<'createComment', 201>>(docPath(slug) + '/comments', { method: 'POST', body: input }),
  deleteComment: (slug: string, id: string) => apiRequest<null>(docPath(slug) + '/comments/' + encodeURIComponent(id), { method: 'DELETE' }),
}
