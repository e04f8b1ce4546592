// The start page: listing, counts, filtering, the new-document form.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Browser, Page } from 'playwright-core'
import { checkPage, launchBrowser, newPage, startPellor, type Pellor, expectClean } from './harness'

const DOCS = {
  'alpha-guide': '# Alpha Guide\n\nFirst.\n',
  'beta-notes': '# Release Checklist\n\nSecond.\n',
  'gamma': '# Gamma Runbook\n\nThird.\n',
}

// Document editing is off on this server, so saving, creating and deleting show the refusal of
// a service without it; editing.test.ts walks them with editing on.
let browser: Browser
let server: Pellor
beforeAll(async () => {
  ;[browser, server] = await Promise.all([launchBrowser(), startPellor({ samples: false, docs: DOCS, env: { PELLOR_DOC_EDITING: 'off' } })])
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

const cardTitles = (page: Page) => page.locator('main ul.grid > li button span.text-base').allInnerTexts()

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

  it('opens the reader and the editor without loading a page', async () => {
    const page = await openIndex()
    await page.evaluate(() => ((window as unknown as { stayed: boolean }).stayed = true))
    await page.locator('li', { hasText: 'gamma.md' }).getByRole('button', { name: /Gamma Runbook/ }).click()
    await page.getByRole('heading', { name: 'Gamma Runbook', level: 1 }).first().waitFor()
    expect(new URL(page.url()).pathname).toBe('/docs/gamma')
    await page.goBack()
    await page.locator('li', { hasText: 'alpha-guide.md' }).getByRole('button', { name: 'Edit', exact: true }).click()
    await page.getByRole('textbox', { name: 'Visual markdown editor' }).waitFor()
    expect(new URL(page.url()).pathname).toBe('/docs/alpha-guide/edit')
    expect(await page.evaluate(() => (window as unknown as { stayed?: boolean }).stayed)).toBe(true)
    await page.context().close()
  })

  it('previews the file name of a new document and shows why the server refused it', async () => {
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
    await create.click()
    await page.getByRole('alert').filter({ hasText: 'unknown endpoint /api/docs/ca-va-uber-strase' }).waitFor()
    expect(new URL(page.url()).pathname).toBe('/')
    await checkPage(page, 'index-create-refused')
    await page.context().close()
  })

  it('says so when the data directory is empty', async () => {
    const empty = await startPellor({ samples: false })
    try {
      const page = await newPage(browser, empty)
      await page.goto('/')
      await page.getByText('0 docs · 0 comments').waitFor()
      // The summary reads 0 while the list loads too: wait for the list itself.
      await page.getByText('No documents match “”.').waitFor()
      expect(await page.locator('main').innerText()).toContain('No documents match “”.')
      await page.context().close()
    } finally {
      await empty.stop()
    }
  })
})
