// Every route of the API answers as backend/router/openapi.json says: real requests to the real
// executable, each answer checked against the document's schema for its path, method, status
// and content type (ajv), and the document itself checked against the OpenAPI 3.1 schema.
import { cpSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { Ajv2020 } from 'ajv/dist/2020.js'
import addFormats from 'ajv-formats'
import { Validator } from '@seriousme/openapi-schema-validator'
import { REPO, startFakeIdentity, startPellor, startPellorWithSignIn, type FakeIdentity, type Pellor } from './harness'

// The parts of the document this test reads: each operation's answers, named or given in place.
interface Described {
  $ref?: string
  required?: boolean
  headers?: Record<string, Described>
  content?: Record<string, unknown>
}
interface OpenAPI {
  paths: Record<string, Record<string, { responses: Record<string, Described> }>>
  components: { responses: Record<string, Described>; parameters: Record<string, { in?: string }> }
}
const doc = JSON.parse(readFileSync(join(REPO, 'backend/router/openapi.json'), 'utf8')) as OpenAPI

const ajv = new Ajv2020({ strict: false, allErrors: true })
;(addFormats as unknown as (a: Ajv2020) => void)(ajv)
ajv.addSchema(doc, 'pellor')

const pointer = (...parts: string[]) => parts.map((p) => p.replaceAll('~', '~0').replaceAll('/', '~1')).join('/')

// The operations the answers below were checked against: "GET /api/docs" and so on.
const covered = new Set<string>()

interface Answer {
  status: number
  headers: Headers
  body: string
}

// The document's path template that `path` (without query) falls under.
function templateOf(path: string): string {
  for (const template of Object.keys(doc.paths)) {
    const re = new RegExp('^' + template.replace(/\{[^}]+\}/g, '[^/]+') + '$')
    if (re.test(path)) return template
  }
  throw new Error(`no path of the document matches ${path}`)
}

// Checks one answer against the document and returns it.
function check(method: string, target: string, a: Answer): Answer {
  const path = new URL(target, 'http://x').pathname
  const template = templateOf(path)
  const what = `${method} ${target} → ${a.status}`
  const op = doc.paths[template][method.toLowerCase()]
  expect(op, `${what}: no such operation`).toBeTruthy()
  let where = ['#', 'paths', template, method.toLowerCase(), 'responses', String(a.status)]
  let resp = op.responses[String(a.status)]
  expect(resp, `${what}: status not described; body ${a.body}`).toBeTruthy()
  if (resp.$ref) {
    const name = resp.$ref.split('/').pop()!
    where = ['#', 'components', 'responses', name]
    resp = doc.components.responses[name]
  }
  for (const [name, h] of Object.entries(resp.headers ?? {})) {
    if (h.required) expect(a.headers.get(name), `${what}: header ${name}`).not.toBeNull()
  }
  const type = (a.headers.get('content-type') ?? '').split(';')[0].trim()
  if (!resp.content) {
    expect(a.body, `${what}: a body where none is described`).toBe('')
  } else {
    expect(Object.keys(resp.content), `${what}: content type`).toContain(type)
    if (method !== 'HEAD' && type === 'application/json') {
      const validate = ajv.getSchema('pellor' + pointer(...where, 'content', type, 'schema'))!
      const body: unknown = JSON.parse(a.body)
      expect(validate(body) ? [] : validate.errors, `${what}: ${a.body.slice(0, 400)}`).toEqual([])
    }
  }
  covered.add(`${method} ${template}`)
  return a
}

interface Call {
  method?: string
  body?: string
  headers?: Record<string, string>
}

async function call(base: string, target: string, c: Call = {}): Promise<Answer> {
  const method = c.method ?? 'GET'
  const r = await fetch(base + target, {
    method,
    body: c.body,
    headers: { ...(c.body !== undefined ? { 'Content-Type': 'application/json' } : {}), ...c.headers },
    redirect: 'manual',
  })
  return check(method, target, { status: r.status, headers: r.headers, body: await r.text() })
}

const expectStatus = async (p: Promise<Answer>, status: number) => {
  const a = await p
  expect(a.status, a.body).toBe(status)
  return a
}

describe('the document', () => {
  it('is a valid OpenAPI 3.1 document', async () => {
    const validator = new Validator()
    const result = await validator.validate(doc)
    expect(result.errors ?? []).toEqual([])
    expect(validator.version).toBe('3.1')
    // The validator does look: a parameter without its place is refused.
    const broken = structuredClone(doc)
    delete broken.components.parameters.slug.in
    expect((await new Validator().validate(broken)).valid).toBe(false)
  })
})

describe('without sign-in', () => {
  let s: Pellor
  const go = (target: string, c?: Call) => call(s.base, target, c)
  beforeAll(async () => {
    s = await startPellor({ env: { PELLOR_COMMENT_RATE: '1/h,burst=3', PELLOR_SAVE_RATE: '1/h,burst=5' } })
  })
  afterAll(async () => {
    await s?.stop()
  })

  it('answers every route as described', async () => {
    await expectStatus(go('/api/health'), 200)
    await expectStatus(go('/api/ready'), 200)
    await expectStatus(go('/api/openapi.json'), 200)
    expect(JSON.parse((await expectStatus(go('/api/config'), 200)).body)).toMatchObject({ sign_in: false, may_edit_docs: true })
    await expectStatus(go('/api/docs'), 200)
    await expectStatus(go('/api/docs?q=guide'), 200)
    await expectStatus(go('/api/docs?counts=1'), 200)
    await expectStatus(go('/api/docs?counts=1&audiences=1'), 200)
    await expectStatus(go('/api/search?q=deploy&audience=operator'), 200)
    await expectStatus(go('/api/search?q=pellor'), 200)
    await expectStatus(go('/api/search?q=x&audience=admin'), 400)
    await expectStatus(go('/api/search?q=x&limit=0'), 400)

    await expectStatus(go('/api/docs/getting-started'), 200)
    await expectStatus(go('/api/docs/getting-started?format=json'), 200)
    await expectStatus(go('/api/docs/Getting%20Started', { headers: { Accept: 'application/json' } }), 200)
    await expectStatus(go('/api/docs/getting-started', { method: 'HEAD' }), 200)
    await expectStatus(go('/api/docs/getting-started?audience=operator'), 200)
    const view = await expectStatus(go('/api/docs/getting-started?audience=developer&format=json'), 200)
    expect((JSON.parse(view.body) as { audience: string }).audience).toBe('developer')
    await expectStatus(go('/api/docs/getting-started?audience=admin'), 400)
    await expectStatus(go('/api/docs/nope'), 404)
    await expectStatus(go('/api/docs/nope', { method: 'HEAD' }), 404)
    await expectStatus(go('/api/docs/a..b'), 400)

    // Saves: a burst of five, then refused.
    const created = await expectStatus(go('/api/docs/api-check', { method: 'POST', body: '{"content":"# API check\\n"}' }), 201)
    const etag = created.headers.get('etag')!
    await expectStatus(go('/api/docs/api-check', { method: 'POST', body: '{"content":"# Again\\n"}', headers: { 'If-Match': etag } }), 200)
    await expectStatus(go('/api/docs/api-check', { method: 'POST', body: '{"content":"x"}', headers: { 'If-Match': etag } }), 412)
    await expectStatus(go('/api/docs/api-check', { method: 'POST', body: '[1]' }), 400)
    await expectStatus(go('/api/docs/api-check', { method: 'POST', body: JSON.stringify({ content: 'x'.repeat(5 * 1024 * 1024 + 1) }) }), 413)
    const limited = await expectStatus(go('/api/docs/api-check', { method: 'POST', body: '{"content":"# Late\\n"}' }), 429)
    expect((JSON.parse(limited.body) as { error: { message: string } }).error.message).toMatch(/^too many document saves from this address; try again in \d+ s$/)
    await expectStatus(go('/api/docs/api-check', { method: 'DELETE' }), 204)
    await expectStatus(go('/api/docs/api-check', { method: 'DELETE' }), 404)
    await expectStatus(go('/api/docs/a..b', { method: 'DELETE' }), 400)

    // Comments: a burst of three, then refused.
    await expectStatus(go('/api/docs/getting-started/comments'), 200)
    await expectStatus(go('/api/docs/a..b/comments'), 400)
    const posted = await expectStatus(
      go('/api/docs/getting-started/comments', { method: 'POST', body: '{"author":"Ada","role":"operator","content":"Works."}' }),
      201,
    )
    await expectStatus(go('/api/docs/getting-started/comments', { method: 'POST', body: '{"role":"admin","content":"x"}' }), 400)
    await expectStatus(go('/api/docs/getting-started/comments', { method: 'POST', body: '{"role":"user","content":" "}' }), 400)
    await expectStatus(go('/api/docs/getting-started/comments', { method: 'POST', body: '{"role":"user","content":"x"}' }), 429)
    const { id } = (JSON.parse(posted.body) as { comment: { id: string } }).comment
    await expectStatus(go('/api/docs/getting-started/comments'), 200)
    await expectStatus(go(`/api/docs/getting-started/stats`), 200)
    await expectStatus(go(`/api/docs/getting-started/stats?audience=operator`), 200)
    await expectStatus(go('/api/docs/getting-started/stats?audience=guest'), 400)
    await expectStatus(go('/api/feed.atom'), 200)
    await expectStatus(go('/api/feed.atom?slug=getting-started&audience=operator'), 200)
    await expectStatus(go('/api/feed.atom?slug=a..b'), 400)
    await expectStatus(go('/api/stats'), 200)
    await expectStatus(go(`/api/docs/getting-started/comments/${id}`, { method: 'DELETE' }), 204)
    await expectStatus(go(`/api/docs/getting-started/comments/${id}`, { method: 'DELETE' }), 404)
    await expectStatus(go(`/api/docs/a..b/comments/${id}`, { method: 'DELETE' }), 400)
    await expectStatus(go('/api/docs/a..b/stats'), 400)
    // A damaged comments file is a failure of the store.
    writeFileSync(join(s.root, 'comments', 'getting-started-comments.json'), '{broken')
    await expectStatus(go('/api/docs/getting-started/comments'), 500)
    await expectStatus(go('/api/docs/getting-started/stats'), 500)

    // Operations material.
    await expectStatus(go('/api/ops/scripts'), 404)
    await expectStatus(go('/api/ops/docs'), 404)
    mkdirSync(join(s.root, 'docs', 'ops'), { recursive: true })
    cpSync(join(REPO, 'data/docs/ops'), join(s.root, 'docs', 'ops'), { recursive: true })
    const zip = await expectStatus(go('/api/ops/scripts'), 200)
    await expectStatus(go('/api/ops/scripts', { headers: { Range: 'bytes=0-99' } }), 206)
    await expectStatus(go('/api/ops/scripts', { headers: { Range: 'bytes=0-9,20-29' } }), 206)
    await expectStatus(go('/api/ops/scripts', { headers: { Range: 'bytes=99999999-' } }), 416)
    await expectStatus(go('/api/ops/scripts', { headers: { 'If-Modified-Since': zip.headers.get('last-modified')! } }), 304)
    await expectStatus(go('/api/ops/docs'), 200)
    rmSync(join(s.root, 'docs', 'ops', 'DEPLOYMENT.md'))
    mkdirSync(join(s.root, 'docs', 'ops', 'DEPLOYMENT.md'))
    await expectStatus(go('/api/ops/docs'), 500)

    // Sign-in is not configured.
    await expectStatus(go('/auth/login'), 501)
    await expectStatus(go('/auth/callback?code=x&state=y'), 501)
    await expectStatus(go('/auth/logout', { method: 'POST' }), 501)
    await expectStatus(go('/api/auth/profile'), 401)
  })
})

describe('with sign-in', () => {
  let s: Pellor
  let idp: FakeIdentity
  const go = (target: string, c?: Call) => call(s.base, target, c)
  beforeAll(async () => {
    idp = await startFakeIdentity()
    s = await startPellorWithSignIn(idp)
  })
  afterAll(async () => {
    await s?.stop()
    await idp?.stop()
  })

  // The cookies a Set-Cookie list leaves, as a Cookie header.
  const cookies = (a: Answer) =>
    a.headers
      .getSetCookie()
      .map((c) => c.split(';')[0])
      .filter((c) => !c.endsWith('='))
      .join('; ')

  it('answers the sign-in routes and the session check as described', async () => {
    await expectStatus(go('/api/health'), 200) // answered without a session
    await expectStatus(go('/api/ready'), 200) // so is this
    await expectStatus(go('/api/docs'), 303)
    await expectStatus(go('/api/docs/getting-started/comments', { method: 'POST', body: '{"role":"user","content":"x"}' }), 303)
    await expectStatus(go('/auth/callback?code=x&state=y'), 400)
    const login = await expectStatus(go('/auth/login'), 302)
    const atIdp = await fetch(login.headers.get('location')!, { redirect: 'manual' })
    const back = new URL(atIdp.headers.get('location')!)
    const signedIn = await expectStatus(go(back.pathname + back.search, { headers: { Cookie: cookies(login) } }), 303)
    const session = { Cookie: cookies(signedIn) }
    await expectStatus(go('/api/auth/profile', { headers: session }), 200)
    // The fake identity service's user is no administrator.
    expect(JSON.parse((await expectStatus(go('/api/config', { headers: session }), 200)).body)).toMatchObject({ sign_in: true, may_edit_docs: false })
    await expectStatus(go('/api/docs', { headers: session }), 200)
    await expectStatus(go('/api/docs/getting-started', { method: 'POST', body: '{"content":"# X\\n"}', headers: session }), 403)
    await expectStatus(go('/api/docs/getting-started', { method: 'DELETE', headers: session }), 403)
    await expectStatus(go('/auth/logout', { method: 'POST', headers: session }), 303)
    await expectStatus(go('/auth/logout', { method: 'POST', headers: session }), 303) // the token is gone: to login
    await idp.stop()
    // A session pellor has no answer kept for must be asked about, and cannot be.
    await expectStatus(go('/api/docs', { headers: { Cookie: 'pellor_session=never-seen' } }), 503)
  })
})

describe('the history', () => {
  let s: Pellor
  const go = (target: string, c?: Call) => call(s.base, target, c)
  beforeAll(async () => {
    s = await startPellor({ env: { PELLOR_SAVE_RATE: '1/h,burst=8' } })
  })
  afterAll(async () => {
    await s?.stop()
  })

  it('answers every history route as described', async () => {
    const save = (content: string) =>
      go('/api/docs/history-check', { method: 'POST', body: JSON.stringify({ content, summary: 'checked' }) })
    await expectStatus(save('# History check\n\none\n'), 201)
    await expectStatus(save('# History check\n\ntwo\n'), 200)
    const list = JSON.parse((await expectStatus(go('/api/docs/history-check/history?limit=1'), 200)).body)
    const [latest] = list.revisions
    await expectStatus(go(`/api/docs/history-check/history?limit=1&before=${list.next}`), 200)
    await expectStatus(go('/api/docs/history-check/history?limit=500'), 400)
    await expectStatus(go('/api/docs/history-check/history?before=nope'), 400)
    await expectStatus(go('/api/docs/never-there/history'), 404)
    await expectStatus(go(`/api/docs/history-check/history/${latest.id}`), 200)
    await expectStatus(go(`/api/docs/history-check/history/${latest.id}?format=json`), 200)
    await expectStatus(go('/api/docs/history-check/history/nope'), 400)
    await expectStatus(go(`/api/docs/history-check/history/${'0'.repeat(40)}`), 404)
    const diff = await expectStatus(go(`/api/docs/history-check/history/${latest.id}/diff`), 200)
    expect(diff.body).toContain('+two')
    await expectStatus(go(`/api/docs/history-check/history/${latest.id}/diff?to=${list.next}`), 200)
    await expectStatus(go(`/api/docs/history-check/history/${latest.id}/diff?to=nope`), 400)
    await expectStatus(go(`/api/docs/history-check/history/${'0'.repeat(40)}/diff`), 404)

    await expectStatus(go('/api/docs/history-check', { method: 'DELETE' }), 204)
    const deleted = JSON.parse((await expectStatus(go('/api/history/deleted'), 200)).body)
    expect(deleted.deleted.map((d: Json) => d.slug)).toEqual(['history-check'])
    const restore = (body: string, headers?: Record<string, string>) => go('/api/docs/history-check/restore', { method: 'POST', body, headers })
    const back = await expectStatus(restore(JSON.stringify({ revision: deleted.deleted[0].revision })), 201)
    await expectStatus(restore(JSON.stringify({ revision: list.next }), { 'If-Match': back.headers.get('etag')! }), 200)
    await expectStatus(restore(JSON.stringify({ revision: list.next }), { 'If-None-Match': '*' }), 412)
    await expectStatus(restore('{}'), 400)
    await expectStatus(restore(JSON.stringify({ revision: '0'.repeat(40) })), 404)
    await expectStatus(restore(JSON.stringify({ revision: 'x'.repeat(70000) })), 413)
    await expectStatus(restore(JSON.stringify({ revision: list.next })), 429)
  })
})

describe('coverage', () => {
  it('reached every operation of the document', () => {
    const all = Object.entries(doc.paths).flatMap(([path, item]) => Object.keys(item).map((m) => `${m.toUpperCase()} ${path}`))
    expect(all.filter((op) => !covered.has(op))).toEqual([])
  })
})
