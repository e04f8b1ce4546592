// The start page: listing, counts, filtering, the new-document form.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Browser, Page } from 'playwright-core'
import { checkPage, launchBrowser, NARROW, newPage, startPellor, type Pellor, expectClean } from './harness'

const DOCS = {
  'alpha-guide': '# Alpha Guide\n\nFirst.\n',
  'beta-notes': '# Release Checklist\n\nSecond.\n',
  'gamma': '# Gamma Runbook\n\nThird.\n',
}

// Document editing is on here (the form and Edit links show); the last tests start servers
// with it off and with no documents. editing.test.ts creates documents.
let browser: Browser
let server: Pellor
beforeAll(async () => {
  ;[browser, server] = await Promise.all([launchBrowser(), startPellor({ samples: false, docs: DOCS })])
  for (const [slug, n] of [['alpha-guide', 2], ['gamma', 1]] as const) {
    for (let i = 0; i < n; i++) {
      const res = await fetch(`${server.base}/api/docs/${slug}/comments`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ author: 'Ada', role: 'user', content: `note ${i}` }),
      })
      expect(res.status).toBe(201)
    }
  }
})
afterAll(async () => {
  await browser?.close()
  await server?.stop()
})

const cardTitles = (page: Page) => page.locator('main ul.grid > li a.card-link').allInnerTexts()

async function openIndex(): Promise<Page> {
  const page = await newPage(browser, server)
  await page.goto('/')
  await page.getByText(/^3 docs · \d+ comments$/).waitFor()
  return page
}

describe('document index', () => {
  it('lists every document with its file name, size and comment count', async () => {
    const page = await openIndex()
    expect((await cardTitles(page)).sort()).toEqual(['Alpha Guide', 'Gamma Runbook', 'Release Checklist'])
    const alpha = page.locator('li', { hasText: 'alpha-guide.md' })
    const text = await alpha.innerText()
    expect(text).toContain(`${DOCS['alpha-guide'].length} bytes`)
    expect(text).toMatch(/\b2\s+comments/)
    expect(await page.locator('li', { hasText: 'beta-notes.md' }).innerText()).toMatch(/\b0\s+comments/)
    for (const role of ['User', 'Operator', 'Developer']) {
      await page.locator('section li', { hasText: role }).first().waitFor()
    }
    await checkPage(page, 'index')
    expectClean(page)
    await page.context().close()
  })

  it.each([
    ['CHECK', ['Release Checklist']], // title, any letter case
    ['  beta  ', ['Release Checklist']], // slug, blanks ignored
    ['a', ['Alpha Guide', 'Gamma Runbook', 'Release Checklist']],
    ['guide', ['Alpha Guide']],
  ])('filters by %j', async (query, want) => {
    const page = await openIndex()
    await page.getByRole('searchbox', { name: 'Search documents' }).fill(query)
    await expect.poll(async () => (await cardTitles(page)).sort()).toEqual(want)
    // The summary counts everything loaded, not what the filter shows.
    expect(await page.getByText('3 docs · 3 comments').count()).toBe(1)
    await page.context().close()
  })

  it('says when nothing matches and reloads on Refresh', async () => {
    const page = await openIndex()
    await page.getByRole('searchbox', { name: 'Search documents' }).fill('zzz')
    await page.getByText('No documents match “zzz”.').waitFor()
    await checkPage(page, 'index-no-match')
    await fetch(`${server.base}/api/docs/beta-notes/comments`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ author: '', role: 'operator', content: 'new' }),
    })
    await page.getByRole('button', { name: 'Refresh' }).click()
    await page.getByText('3 docs · 4 comments').waitFor()
    await page.context().close()
  })

  it('opens the reader and the editor by links, in the page or in a new tab', async () => {
    const page = await openIndex()
    await page.evaluate(() => ((window as unknown as { stayed: boolean }).stayed = true))
    const gamma = page.locator('li', { hasText: 'gamma.md' })
    expect(await gamma.getByRole('link', { name: 'Gamma Runbook', exact: true }).getAttribute('href')).toBe('/docs/gamma')
    await gamma.getByRole('link', { name: 'Gamma Runbook', exact: true }).click()
    await page.getByRole('heading', { name: 'Gamma Runbook', level: 1 }).first().waitFor()
    expect(new URL(page.url()).pathname).toBe('/docs/gamma')
    await page.goBack()
    await page.locator('li', { hasText: 'alpha-guide.md' }).getByRole('link', { name: 'Edit Alpha Guide' }).click()
    await page.getByRole('textbox', { name: 'Visual markdown editor' }).waitFor()
    expect(new URL(page.url()).pathname).toBe('/docs/alpha-guide/edit')
    expect(await page.evaluate(() => (window as unknown as { stayed?: boolean }).stayed)).toBe(true)
    // A modified click is the browser's: a new tab.
    await page.goBack()
    const [tab] = await Promise.all([
      page.context().waitForEvent('page'),
      page.locator('li', { hasText: 'gamma.md' }).getByRole('link', { name: 'Gamma Runbook', exact: true }).click({ modifiers: ['Control'] }),
    ])
    await tab.waitForLoadState()
    expect(new URL(tab.url()).pathname).toBe('/docs/gamma')
    expect(new URL(page.url()).pathname).toBe('/')
    await page.context().close()
  })

  it('takes one tab stop per card and one for Edit, after the skip link', async () => {
    const page = await openIndex()
    await page.keyboard.press('Tab')
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe('Skip to content')
    await page.keyboard.press('Enter')
    expect(await page.evaluate(() => document.activeElement?.id)).toBe('main')
    // Every stop inside the list of cards, once round the page.
    const stops: string[] = []
    for (let i = 0; i < 60; i++) {
      await page.keyboard.press('Tab')
      const what = await page.evaluate(() => {
        const el = document.activeElement as HTMLElement
        return el.closest('ul.grid') ? el.getAttribute('aria-label') ?? el.textContent ?? '' : null
      })
      if (what !== null && stops.includes(what)) break
      if (what !== null) stops.push(what)
    }
    expect([...stops].sort()).toEqual(['Alpha Guide', 'Edit Alpha Guide', 'Edit Gamma Runbook', 'Edit Release Checklist', 'Gamma Runbook', 'Release Checklist'])
    for (let i = 0; i < stops.length; i += 2) expect(stops[i + 1]).toBe('Edit ' + stops[i])
    await page.context().close()
  })

  it('keeps the search in the address, and the search and the place on Back', async () => {
    const page = await openIndex()
    await page.setViewportSize(NARROW)
    await page.getByRole('searchbox', { name: 'Search documents' }).fill('a')
    await expect.poll(() => new URL(page.url()).search).toBe('?q=a')
    // Scrolled down to the last card, which is then opened.
    const last = page.locator('main ul.grid > li').last()
    await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight))
    await last.scrollIntoViewIfNeeded()
    const y = await page.evaluate(() => window.scrollY)
    expect(y).toBeGreaterThan(300)
    await page.waitForTimeout(400) // the place is kept once scrolling rests
    await last.locator('a.card-link').dispatchEvent('click', { button: 0 }) // no scrolling first
    await page.locator('article.md-body').waitFor()
    await page.goBack()
    await expect.poll(async () => (await cardTitles(page)).length).toBe(3)
    expect(await page.getByRole('searchbox', { name: 'Search documents' }).inputValue()).toBe('a')
    await expect.poll(() => page.evaluate(() => window.scrollY)).toBe(y)
    // From any page, the header's search opens the index with the query.
    await page.goto('/docs/gamma')
    await page.getByRole('searchbox', { name: 'Search documents' }).fill('check')
    await page.keyboard.press('Enter')
    await expect.poll(async () => cardTitles(page)).toEqual(['Release Checklist'])
    expect(new URL(page.url()).search).toBe('?q=check')
    expectClean(page)
    await page.context().close()
  })

  it('previews the file name of a new document', async () => {
    const page = await openIndex()
    const title = page.getByRole('textbox', { name: 'Document title' })
    const create = page.getByRole('button', { name: 'Create' })
    const preview = page.getByText(/^→ data\/docs\//)
    expect(await preview.innerText()).toBe('→ data/docs/….md')
    expect(await create.isDisabled()).toBe(true)
    await title.fill('Ça  va: Über Straße')
    await expect.poll(() => preview.innerText()).toBe('→ data/docs/ca-va-uber-strase.md')
    await title.fill('?!… —') // nothing a file name could use
    await expect.poll(() => preview.innerText()).toBe('→ data/docs/….md')
    expect(await create.isDisabled()).toBe(true)
    await title.fill('Ça  va: Über Straße')
    await expect.poll(() => create.isDisabled()).toBe(false)
    const markdown = await page.getByRole('textbox', { name: 'Initial Markdown' }).inputValue()
    expect(markdown).toContain('## For Operators')
    await page.context().close()
  })

  it('shows no way to change documents where editing is off', async () => {
    const off = await startPellor({ samples: false, docs: DOCS, env: { PELLOR_DOC_EDITING: 'off' } })
    try {
      const page = await newPage(browser, off)
      await page.goto('/')
      await page.getByText(/^3 docs · /).waitFor()
      await expect.poll(async () => (await cardTitles(page)).length).toBe(3)
      expect(await page.getByRole('link', { name: /^Edit / }).count()).toBe(0)
      expect(await page.getByRole('heading', { name: 'New document' }).count()).toBe(0)
      await checkPage(page, 'index-editing-off')
      await page.goto('/docs/gamma')
      await page.locator('article.md-body').waitFor()
      expect(await page.getByRole('link', { name: 'Edit' }).count()).toBe(0)
      expect(await page.getByRole('button', { name: 'Delete document' }).count()).toBe(0)
      await page.goto('/docs/gamma/edit')
      await page.getByText('Document editing is turned off on this server.').waitFor()
      expectClean(page)
      await page.context().close()
    } finally {
      await off.stop()
    }
  })

  it('says so when the data directory is empty, and leads to the form', async () => {
    const empty = await startPellor({ samples: false })
    try {
      const page = await newPage(browser, empty)
      await page.goto('/')
      await page.getByText('No documents yet.').waitFor()
      expect(await page.locator('main').innerText()).not.toContain('No documents match')
      await checkPage(page, 'index-empty')
      await page.getByRole('link', { name: 'New document' }).click()
      await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe('Document title')
      expectClean(page)
      await page.context().close()
    } finally {
      await empty.stop()
    }
  })

  it('shows why the list failed, and tries again', async () => {
    const page = await newPage(browser, server)
    let fail = true
    await page.route('**/api/docs?counts=1*', (route) => (fail ? route.fulfill({ status: 503, body: 'busy' }) : route.fallback()))
    await page.goto('/')
    await page.getByRole('alert').filter({ hasText: '503 Service Unavailable' }).waitFor()
    expect(await page.locator('main').innerText()).not.toContain('No documents')
    await checkPage(page, 'index-failed')
    fail = false
    await page.getByRole('button', { name: 'Retry' }).click()
    await expect.poll(async () => (await cardTitles(page)).length).toBe(3)
    expect(await page.getByRole('alert').count()).toBe(0)
    await page.context().close()
  })
})
