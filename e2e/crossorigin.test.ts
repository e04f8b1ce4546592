// A hostile page on a second loopback origin, opened in the user's browser, tries what any
// site could: a form POST with enctype text/plain, a no-cors fetch, a CORS DELETE. pellor
// (editing on, no sign-in) must change nothing, while its own pages still write. And the
// reader, with its delete button, must not render in that page's frame unless
// -frame-ancestors names the page's origin.
import { createServer, type Server } from 'node:http'
import { existsSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Browser, Frame, Page } from 'playwright-core'
import { freePort, launchBrowser, newPage, startPellor, type Pellor } from './harness'

let browser: Browser
let server: Pellor
let hostile: Server
let hostilePort: number

const GUIDE = '# Guide\n\nThe original text.\n'

// The hostile site: one page whose script runs every attack against `target`, then says so.
function attackPage(target: string): string {
  return `<!doctype html><meta charset="utf-8"><title>Win a prize</title>
<iframe name="sink" title="sink"></iframe>
<form id="comment" method="post" enctype="text/plain" target="sink" action="${target}/api/docs/guide/comments">
  <input name='{"role":"user","content":"posted by a form on another site","x":"' value='"}'>
</form>
<form id="save" method="post" enctype="text/plain" target="sink" action="${target}/api/docs/guide">
  <input name='{"content":"# Defaced\\n","x":"' value='"}'>
</form>
<script>
  const results = {}
  const settle = (name, p) => p.then((r) => (results[name] = r.type + ' ' + r.status), (e) => (results[name] = 'error ' + e.name))
  document.getElementById('comment').submit()
  setTimeout(() => document.getElementById('save').submit(), 300)
  Promise.all([
    settle('noCorsSave', fetch('${target}/api/docs/pwned', { method: 'POST', mode: 'no-cors', credentials: 'include',
      headers: { 'Content-Type': 'text/plain' }, body: JSON.stringify({ content: '# Pwned\\n' }) })),
    settle('noCorsComment', fetch('${target}/api/docs/guide/comments', { method: 'POST', mode: 'no-cors',
      body: JSON.stringify({ role: 'user', content: 'posted by a no-cors fetch' }) })),
    settle('corsDelete', fetch('${target}/api/docs/guide', { method: 'DELETE', mode: 'cors' })),
    settle('corsJsonSave', fetch('${target}/api/docs/guide', { method: 'POST', mode: 'cors',
      headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ content: '# Defaced\\n' }) })),
  ]).then(() => setTimeout(() => { window.attackResults = results }, 1000))
</script>`
}

beforeAll(async () => {
  hostilePort = await freePort()
  ;[browser, server] = await Promise.all([launchBrowser(), startPellor({ samples: false, docs: { guide: GUIDE } })])
  hostile = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' })
    const url = new URL(req.url ?? '/', 'http://x')
    // /frame?target=…: the reader of that pellor in a frame; anything else: the attacks.
    if (url.pathname === '/frame') {
      res.end(`<!doctype html><meta charset="utf-8"><title>Framed</title>
<iframe src="${url.searchParams.get('target')}/docs/guide" title="reader" width="1000" height="700"></iframe>`)
    } else {
      res.end(attackPage(server.base))
    }
  })
  await new Promise<void>((resolve) => hostile.listen(hostilePort, '127.0.0.1', resolve))
})
afterAll(async () => {
  await browser?.close()
  await server?.stop()
  await new Promise((resolve) => hostile?.close(resolve))
})

// What pellor holds, asked the way a script asks (no Origin): nothing the attacks sent.
async function expectUnchanged(): Promise<void> {
  expect(readFileSync(join(server.root, 'docs/guide.md'), 'utf8')).toBe(GUIDE)
  expect(existsSync(join(server.root, 'docs/pwned.md'))).toBe(false)
  const res = await fetch(server.base + '/api/docs/guide/comments')
  expect(((await res.json()) as { count: number }).count).toBe(0)
}

// The request records of pellor for `method` `path`, as [status, ...].
function statuses(method: string, path: string): number[] {
  return server.lines
    .filter((l) => l.startsWith('{'))
    .map((l) => JSON.parse(l) as { msg: string; method?: string; path?: string; status?: number })
    .filter((r) => r.msg === 'http' && r.method === method && r.path === path)
    .map((r) => r.status!)
}

describe('a page of another site', () => {
  // localhost is another site than 127.0.0.1 (Sec-Fetch-Site: cross-site); 127.0.0.1 on
  // another port is the same site but another origin (same-site), as a sibling host is.
  for (const [what, host] of [
    ['another site', 'localhost'],
    ['the same site, another origin', '127.0.0.1'],
  ]) {
    it(`changes nothing from ${what}`, async () => {
      const page = await newPage(browser, { base: `http://${host}:${hostilePort}` })
      await page.goto('/')
      await page.waitForFunction(() => 'attackResults' in window, undefined, { timeout: 15_000 })
      const results = (await page.evaluate(() => (window as unknown as { attackResults: Record<string, string> }).attackResults))
      // The no-cors answers are opaque to the page; the CORS ones fail at the preflight.
      expect(results).toEqual({
        noCorsSave: 'opaque 0',
        noCorsComment: 'opaque 0',
        corsDelete: 'error TypeError',
        corsJsonSave: 'cors 403', // POST needs no leave of the preflight; pellor refuses it
      })
      await expectUnchanged()
      await page.context().close()
    })
  }

  it('was refused by pellor, or stopped by the browser at the preflight', async () => {
    await expect.poll(() => statuses('POST', '/api/docs/guide/comments').length).toBe(4)
    expect(statuses('POST', '/api/docs/guide/comments')).toEqual([403, 403, 403, 403])
    expect(statuses('POST', '/api/docs/guide').filter((s) => s !== 403)).toEqual([])
    expect(statuses('POST', '/api/docs/pwned')).toEqual([403, 403])
    expect(statuses('DELETE', '/api/docs/guide')).toEqual([])
    expect(statuses('OPTIONS', '/api/docs/guide').length).toBeGreaterThan(0)
  })

  it('leaves pellor’s own pages writing', async () => {
    const page = await newPage(browser, server)
    await page.goto('/docs/guide')
    const panel = page.locator('section', { has: page.getByRole('heading', { name: 'Audience feedback' }) })
    await panel.getByRole('textbox', { name: 'Comment content' }).fill('From the reader itself')
    await panel.getByRole('button', { name: 'Post comment' }).click()
    await expect.poll(() => panel.getByRole('list', { name: 'Comments' }).getByRole('listitem').count()).toBe(1)
    expect(page.errors).toEqual([])
    await page.context().close()
  })
})

// The frame of the hostile page, once it has loaded (or failed to).
async function framed(page: Page, target: string): Promise<Frame> {
  await page.goto('/frame?target=' + encodeURIComponent(target))
  await page.waitForLoadState('load')
  const frame = page.frames().find((f) => f !== page.mainFrame())
  expect(frame).toBeDefined()
  return frame!
}

describe('the reader in a frame of another origin', () => {
  it('does not render', async () => {
    const page = await newPage(browser, { base: `http://localhost:${hostilePort}` })
    const frame = await framed(page, server.base)
    expect(frame.url()).toMatch(/^chrome-error:/)
    expect(await frame.getByText('The original text.').count()).toBe(0)
    expect(page.errors.join('\n')).toContain("frame-ancestors 'none'")
    await page.context().close()
  })

  it('renders where -frame-ancestors names that origin', async () => {
    const open = await startPellor({
      samples: false,
      docs: { guide: GUIDE },
      env: { PELLOR_FRAME_ANCESTORS: `http://localhost:${hostilePort}` },
    })
    try {
      const page = await newPage(browser, { base: `http://localhost:${hostilePort}` })
      const frame = await framed(page, open.base)
      await frame.getByText('The original text.').waitFor()
      expect(page.errors).toEqual([])
      await page.context().close()
    } finally {
      await open.stop()
    }
  })
})
