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

export interface RequestOptions {
  method?: string
  body?: unknown
  headers?: Record<string, string>
  signal?: AbortSignal
}

interface Envelope {
  error?: { code?: unknown; message?: unknown }
}

export async function apiRequest<T = unknown>(path: string, options: RequestOptions = {}): Promise<T | null> {
  const { method = 'GET', body, headers = {}, signal } = options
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

export interface DocMeta {
  slug: string
  title: string
  size: number
  modified: string
  comments?: number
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
}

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

const docPath = (slug: string) => '/api/docs/' + encodeURIComponent(slug)

export const api = {
  listDocsDetailed: () => apiRequest<DocList>('/api/docs?counts=1'),
  getDoc: (slug: string) => apiRequest<Doc>(docPath(slug) + '?format=json'),
  saveDoc: (slug: string, content: string, title: string) =>
    apiRequest<Partial<Doc>>(docPath(slug), { method: 'POST', body: { content, title } }),
  deleteDoc: (slug: string) => apiRequest(docPath(slug), { method: 'DELETE' }),
  listComments: (slug: string) => apiRequest<CommentList>(docPath(slug) + '/comments'),
  createComment: (slug: string, input: CommentInput) =>
    apiRequest(docPath(slug) + '/comments', { method: 'POST', body: input }),
  deleteComment: (slug: string, id: string) =>
    apiRequest(docPath(slug) + '/comments/' + encodeURIComponent(id), { method: 'DELETE' }),
}
