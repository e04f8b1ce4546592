import { afterEach, describe, expect, it, vi } from 'vitest'
import { api, ApiError, apiRequest, describeError, REQUEST_TIMEOUT_MS } from './api'

type FetchArgs = [string, RequestInit]

function stubFetch(answer: (url: string, init: RequestInit) => Promise<Response> | Response) {
  const fetch = vi.fn((url: string, init: RequestInit) => Promise.resolve(answer(url, init)))
  vi.stubGlobal('fetch', fetch)
  return fetch
}

async function failure(p: Promise<unknown>): Promise<ApiError> {
  try {
    await p
  } catch (e) {
    expect(e).toBeInstanceOf(ApiError)
    return e as ApiError
  }
  throw new Error('expected a failure')
}

afterEach(() => {
  vi.unstubAllGlobals()
  vi.useRealTimers()
})

describe('apiRequest', () => {
  it('sends JSON with the Accept header and only a Content-Type when there is a body', async () => {
    const fetch = stubFetch(() => new Response('{"ok":true}', { status: 201 }))
    expect(await apiRequest('/api/x', { method: 'POST', body: { a: 1 }, headers: { 'X-Extra': 'y' } })).toEqual({ ok: true })
    await apiRequest('/api/y')
    const [[, post], [, get]] = fetch.mock.calls as FetchArgs[]
    const ph = new Headers(post.headers)
    expect(post.method).toBe('POST')
    expect(post.body).toBe('{"a":1}')
    expect(ph.get('accept')).toBe('application/json')
    expect(ph.get('content-type')).toBe('application/json')
    expect(ph.get('x-extra')).toBe('y')
    const gh = new Headers(get.headers)
    expect(get.method).toBe('GET')
    expect(get.body).toBeUndefined()
    expect(gh.has('content-type')).toBe(false)
  })

  it('lets extra headers override its own', async () => {
    const fetch = stubFetch(() => new Response('', { status: 200 }))
    await apiRequest('/api/x', { body: 'text', headers: { accept: 'text/plain', 'content-type': 'text/x' } })
    const h = new Headers((fetch.mock.calls[0])[1].headers)
    expect(h.get('accept')).toBe('text/plain')
    expect(h.get('content-type')).toBe('text/x')
  })

  it.each([
    ['204 without reading the body', () => new Response(null, { status: 204 }), null],
    ['an empty 200', () => new Response('', { status: 200 }), null],
    ['a 200 that is not JSON', () => new Response('plain', { status: 200 }), null],
    ['JSON', () => new Response('[1,2]', { status: 200 }), [1, 2]],
  ])('answers %s', async (_name, answer, want) => {
    stubFetch(answer)
    expect(await apiRequest('/api/x')).toEqual(want)
  })

  it.each([
    [
      'an envelope',
      () => new Response('{"error":{"code":"not_found","message":"unknown endpoint /api/docs/x"},"status":404}', { status: 404, statusText: 'Not Found' }),
      { status: 404, code: 'not_found', message: 'unknown endpoint /api/docs/x' },
    ],
    [
      'an HTML 500',
      () => new Response('<html>oops</html>', { status: 500, statusText: 'Internal Server Error' }),
      { status: 500, code: undefined, message: '500 Internal Server Error' },
    ],
    [
      'a plain-text 503',
      () => new Response('busy', { status: 503, statusText: 'Service Unavailable' }),
      { status: 503, code: undefined, message: '503 Service Unavailable' },
    ],
    [
      'an envelope without a message',
      () => new Response('{"error":{"code":"x"}}', { status: 400, statusText: 'Bad Request' }),
      { status: 400, code: 'x', message: '400 Bad Request' },
    ],
    ['a network failure', () => Promise.reject(new TypeError('Failed to fetch')), { status: 0, code: 'network', message: 'Failed to fetch' }],
    ['a failure without a message', () => Promise.reject(new Error('')), { status: 0, code: 'network', message: 'Network unreachable' }],
  ])('throws ApiError for %s', async (_name, answer, want) => {
    stubFetch(answer)
    const err = await failure(apiRequest('/api/x'))
    expect(err.name).toBe('ApiError')
    expect({ status: err.status, code: err.code, message: err.message }).toEqual(want)
  })

  function hangUntilAborted() {
    return stubFetch(
      (_url, init) =>
        new Promise<Response>((_resolve, reject) => {
          if (init.signal?.aborted) reject(new DOMException('aborted', 'AbortError'))
          init.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')))
        }),
    )
  }

  it('gives up after the time limit', async () => {
    vi.useFakeTimers()
    hangUntilAborted()
    const pending = failure(apiRequest('/api/slow'))
    await vi.advanceTimersByTimeAsync(REQUEST_TIMEOUT_MS - 1)
    await vi.advanceTimersByTimeAsync(1)
    const err = await pending
    expect(err).toMatchObject({ status: 0, code: 'timeout', message: 'Request timed out or was cancelled' })
    expect(vi.getTimerCount()).toBe(0)
  })

  it('is cancelled by the caller, also before it starts', async () => {
    hangUntilAborted()
    const caller = new AbortController()
    const pending = failure(apiRequest('/api/slow', { signal: caller.signal }))
    caller.abort()
    expect(await pending).toMatchObject({ code: 'timeout' })
    expect(await failure(apiRequest('/api/slow', { signal: caller.signal }))).toMatchObject({ code: 'timeout' })
  })

  it('clears its timer after success and failure', async () => {
    vi.useFakeTimers()
    stubFetch(() => new Response('{}', { status: 200 }))
    await apiRequest('/api/x')
    stubFetch(() => new Response('', { status: 500 }))
    await failure(apiRequest('/api/x'))
    expect(vi.getTimerCount()).toBe(0)
  })
})

describe('api', () => {
  it.each([
    ['listDocsDetailed', () => api.listDocsDetailed(), 'GET', '/api/docs?counts=1&audiences=1', undefined],
    ['searchContent', () => api.searchContent('restore & back', 'operator'), 'GET', '/api/search?q=restore+%26+back&audience=operator&limit=10', undefined],
    ['searchContent for every audience', () => api.searchContent('x', ''), 'GET', '/api/search?q=x&limit=10', undefined],
    ['docStats', () => api.docStats('my doc', 'developer'), 'GET', '/api/docs/my%20doc/stats?audience=developer', undefined],
    ['getDoc', () => api.getDoc('my doc/..'), 'GET', '/api/docs/my%20doc%2F..?format=json', undefined],
    ['saveDoc', () => api.saveDoc('a b', '# A', 'A'), 'POST', '/api/docs/a%20b', '{"content":"# A","title":"A"}'],
    ['deleteDoc', () => api.deleteDoc('guide'), 'DELETE', '/api/docs/guide', undefined],
    ['listComments', () => api.listComments("it's"), 'GET', "/api/docs/it's/comments", undefined],
    [
      'createComment',
      () => api.createComment('guide', { author: 'Ada', role: 'user', content: 'Hi' }),
      'POST',
      '/api/docs/guide/comments',
      '{"author":"Ada","role":"user","content":"Hi"}',
    ],
    ['deleteComment', () => api.deleteComment('guide', 'c1/2'), 'DELETE', '/api/docs/guide/comments/c1%2F2', undefined],
  ])('%s', async (_name, call, method, url, body) => {
    const fetch = stubFetch(() => new Response(null, { status: 204 }))
    await call()
    const [gotURL, init] = fetch.mock.calls[0]
    expect([gotURL, init.method, init.body]).toEqual([url, method, body])
  })

  it.each([
    ['without a condition', undefined, {}],
    ['replacing the loaded text', { ifMatch: '"abc"' }, { 'if-match': '"abc"' }],
    ['without a loaded tag', { ifMatch: '' }, {}],
    ['creating', { create: true as const }, { 'if-none-match': '*' }],
  ])('saveDoc %s', async (_name, condition, want) => {
    const fetch = stubFetch(() => new Response('{"slug":"a"}', { status: 201, headers: { ETag: '"new"' } }))
    expect(await api.saveDoc('a', 'x', '', condition)).toEqual({ slug: 'a', etag: '"new"' })
    const sent = new Headers((fetch.mock.calls[0])[1].headers)
    const conditions = Object.fromEntries([...sent].filter(([k]) => k.startsWith('if-')))
    expect(conditions).toEqual(want)
  })

  it('getDoc keeps the tag of the answer', async () => {
    stubFetch(() => new Response('{"slug":"a","content":"x"}', { status: 200, headers: { ETag: '"t1"' } }))
    expect(await api.getDoc('a')).toEqual({ slug: 'a', content: 'x', etag: '"t1"' })
    stubFetch(() => new Response('{"slug":"a"}', { status: 200 }))
    expect(await api.getDoc('a')).toEqual({ slug: 'a', etag: undefined })
  })
})

describe('describeError', () => {
  it.each([
    [new ApiError('Failed to fetch', 0, 'network'), 'The server could not be reached. Check the connection, then try again.'],
    [new ApiError('Request timed out or was cancelled', 0, 'timeout'), 'Request timed out or was cancelled'],
    [new ApiError('storage: not found: doc "x"', 404, 'not_found'), 'storage: not found: doc "x"'],
  ])('%s', (err, want) => {
    expect(describeError(err)).toBe(want)
  })
})
