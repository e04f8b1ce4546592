// The reader: audience views, the outline, links between documents, sanitised HTML.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Browser, Page } from 'playwright-core'
import { checkPage, launchBrowser, newPage, startPellor, takeCspViolations, type Pellor, expectClean } from './harness'

const GUIDE = `# App Guide

Intro for everybody. See [the setup](setup.md), the [other page](/docs/app-other) or [the web](https://example.com/).

## For Users
User-only text.

## Troubleshooting
Shared text.

### A deeper heading
Still shared.

## For Operators
Operator-only text.

## Internals <!-- pellor:developer -->
Developer-only text.
`

// Raw HTML that tries to run script and to style itself.
const HOSTILE = `# Hostile

## Internals <!-- pellor:developer -->
Developer-only text.

<p class="note" style="color: red" onclick="window.hacked = 'onclick'">Styled note</p>
<img src="/nope.png" alt="" onerror="window.hacked = 'onerror'">
<script>window.hacked = 'script'</script>
<a href="javascript:window.hacked = 'href'">bad link</a>
`

// Document editing is off on this server, so saving, creating and deleting show the refusal of
// a service without it; editing.test.ts walks them with editing on.
let browser: Browser
let server: Pellor
beforeAll(async () => {
  ;[browser, server] = await Promise.all([
    launchBrowser(),
    startPellor({ docs: { 'app-guide': GUIDE, 'app-hostile': HOSTILE, 'app-setup': '# Setup\n\nSetup steps.\n', 'app-other': '# Other\n\nNo sections here.\n' }, env: { PELLOR_DOC_EDITING: 'off' } }),
  ])
})
afterAll(async () => {
  await browser?.close()
  await server?.stop()
})

const body = (page: Page) => page.locator('article.md-body')

async function openReader(slug: string): Promise<Page> {
  const page = await newPage(browser, server)
  await page.goto(`/docs/${slug}`)
  await body(page).waitFor()
  return page
}

describe('reader', () => {
  it('shows each audience the shared parts and its own sections', async () => {
    const page = await openReader('app-guide')
    const tab = (name: string) => page.getByRole('tablist', { name: 'Audience' }).getByRole('tab', { name })
    expect(await tab('User').getAttribute('aria-selected')).toBe('true')
    expect(await page.getByText(/^Showing the /).innerText()).toBe('Showing the user view — day-to-day workflow guidance.')
    const seen = async () => body(page).innerText()

    expect(await seen()).toContain('User-only text.')
    expect(await seen()).not.toContain('Operator-only text.')

    await tab('Operator').click()
    expect(await page.getByText(/^Showing the /).innerText()).toBe('Showing the operator view — deployment, health and rollback.')
    const operator = await seen()
    expect(operator).not.toContain('User-only text.')
    expect(operator).not.toContain('Developer-only text.')
    // Intro, then the shared section, then the audience's own.
    const order = ['Intro for everybody', 'Troubleshooting', 'A deeper heading', 'For Operators'].map((t) => operator.indexOf(t))
    expect(order.every((at, i) => at >= 0 && (i === 0 || at > order[i - 1]))).toBe(true)

    await tab('Developer').click()
    expect(await seen()).toContain('Developer-only text.')
    expect(await seen()).not.toContain('Operator-only text.')
    expectClean(page)
    await page.context().close()
  })

  it('outlines every section with its audience', async () => {
    const page = await openReader('app-guide')
    const outline = page.getByRole('navigation', { name: 'On this page' })
    const items = outline.getByRole('listitem')
    // The heading as the reader sees it: the marker comment is no text.
    expect((await items.allInnerTexts()).map((t) => t.trim())).toEqual(['🟢\nFor Users', 'Troubleshooting', '🔵\nFor Operators', '🔴\nInternals'].map((t): unknown => expect.stringContaining(t.split('\n').pop()!)))
    expect(await outline.innerText()).not.toContain('<!--')
    expect(await items.nth(1).getByRole('img', { name: 'Shared section' }).count()).toBe(1)
    expect(await items.nth(2).getAttribute('class')).toBeDefined()
    expect(await items.nth(2).locator('[title="Operator"]').count()).toBe(1)
    // A document without sections shows no outline.
    await page.goto('/docs/app-other')
    await body(page).waitFor()
    expect(await page.getByRole('navigation', { name: 'On this page' }).count()).toBe(0)
    await page.context().close()
  })

  it('follows links between documents without loading a page', async () => {
    const page = await openReader('app-guide')
    await page.evaluate(() => ((window as unknown as { stayed: boolean }).stayed = true))
    await body(page).getByRole('link', { name: 'the setup' }).click()
    await page.getByText('Setup steps.').waitFor()
    expect(new URL(page.url()).pathname).toBe('/docs/app-setup')
    await page.goBack()
    await body(page).getByRole('link', { name: 'other page' }).click()
    await page.getByText('No sections here.').waitFor()
    expect(new URL(page.url()).pathname).toBe('/docs/app-other')
    expect(await page.evaluate(() => (window as unknown as { stayed?: boolean }).stayed)).toBe(true)
    // A new visit starts with the user view again.
    expect(await page.getByRole('tab', { name: 'User' }).getAttribute('aria-selected')).toBe('true')
    await page.context().close()
  })

  it('leaves web links to the browser', async () => {
    const page = await openReader('app-guide')
    const link = body(page).getByRole('link', { name: 'the web' })
    const prevented = await link.evaluate((a) => {
      const click = new MouseEvent('click', { bubbles: true, cancelable: true })
      a.addEventListener('click', (e) => e.preventDefault(), { once: true }) // stay on the page
      a.dispatchEvent(click)
      return window.location.pathname
    })
    expect(prevented).toBe('/docs/app-guide')
    await page.context().close()
  })

  it('keeps raw HTML from running script', async () => {
    const page = await openReader('app-hostile')
    await page.getByRole('tab', { name: 'Developer' }).click()
    const note = body(page).locator('p.note')
    await note.waitFor()
    expect(await note.getAttribute('style')).toBeNull()
    expect(await note.getAttribute('onclick')).toBeNull()
    await note.click()
    await body(page).getByText('bad link').click()
    expect(await body(page).locator('script').count()).toBe(0)
    expect(await body(page).locator('a', { hasText: 'bad link' }).getAttribute('href')).toBeNull()
    await page.waitForTimeout(200) // let a broken image's error handler run, if there were one
    expect(await page.evaluate(() => (window as unknown as { hacked?: string }).hacked)).toBeUndefined()
    // The sanitiser reads the document's HTML, and the page's policy blocks its inline handlers
    // and style even there: the only violations, and the policy doing its work.
    const blocked = takeCspViolations()
    expect(blocked.length).toBeGreaterThan(0)
    expect(blocked.filter((v) => !/^(script|style)-src-attr blocked inline /.test(v))).toEqual([])
    await page.context().close()
  })

  it('shows why a document is not available', async () => {
    const page = await newPage(browser, server)
    await page.goto('/docs/no-such-doc')
    await page.getByRole('heading', { name: 'Document not available' }).waitFor()
    expect(await page.locator('main').innerText()).toContain('storage: not found: doc "no-such-doc"')
    expect(await page.getByRole('button', { name: 'Retry' }).count()).toBe(0) // no use for a missing document
    await checkPage(page, 'reader-missing')
    expectClean(page, ['404 GET /api/docs/no-such-doc'])
    await page.getByRole('link', { name: 'Back to index' }).click()
    await page.getByRole('heading', { name: 'Documentation' }).waitFor()
    await page.context().close()
  })

  it('offers Retry when the server cannot be reached, and then shows the document', async () => {
    const page = await newPage(browser, server)
    let down = true
    await page.route('**/api/docs/app-setup?format=json', (route) => (down ? route.abort('connectionrefused') : route.fallback()))
    await page.goto('/docs/app-setup')
    await page.getByRole('heading', { name: 'Document not available' }).waitFor()
    expect(await page.locator('main').innerText()).toContain('The server could not be reached.')
    await checkPage(page, 'reader-network-error')
    down = false
    await page.getByRole('button', { name: 'Retry' }).click()
    await body(page).getByText('Setup steps.').waitFor()
    await page.context().close()
  })

  it('shows no Edit or Delete where editing is off', async () => {
    const page = await openReader('app-setup')
    expect(await page.getByRole('link', { name: 'Edit' }).count()).toBe(0)
    expect(await page.getByRole('button', { name: 'Delete document' }).count()).toBe(0)
    expect(await page.getByRole('button', { name: 'Link' }).count()).toBe(1)
    await page.context().close()
  })

  it.each(['user', 'operator', 'developer'])('reads a sample document in the %s view', async (audience) => {
    const page = await openReader('getting-started')
    await page.getByRole('tab', { name: audience[0].toUpperCase() + audience.slice(1) }).click()
    await page.getByText(`Showing the ${audience} view`).waitFor()
    await checkPage(page, `reader-${audience}`)
    expectClean(page)
    await page.context().close()
  })
})
