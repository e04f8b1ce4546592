// Documents changed from the browser, with editing on: the editor saves, the index creates,
// the reader deletes, and two pages editing one document cannot overwrite each other.
import { existsSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Browser, Page } from 'playwright-core'
import { checkPage, launchBrowser, newPage, startPellor, type Pellor, expectClean } from './harness'

const NOTES = '# Team Notes\n\nFirst line.\n'
const SHARED = '# Shared Page\n\nOriginal text.\n'

let browser: Browser
let server: Pellor
beforeAll(async () => {
  ;[browser, server] = await Promise.all([
    launchBrowser(),
    startPellor({ samples: false, docs: { notes: NOTES, shared: SHARED, doomed: '# Doomed\n\nSoon gone.\n' } }),
  ])
})
afterAll(async () => {
  await browser?.close()
  await server?.stop()
})

const stored = (slug: string) => readFileSync(join(server.root, 'docs', slug + '.md'), 'utf8')
const visual = (page: Page) => page.getByRole('textbox', { name: 'Visual markdown editor' })
const sourceArea = (page: Page) => page.getByRole('textbox', { name: 'Markdown source' })
const footer = (page: Page) => page.locator('section[aria-label="Markdown editor"] footer')
const sourceTab = (page: Page) => page.getByRole('tablist', { name: 'Editor mode' }).getByRole('tab', { name: /Source Code/ })
const saved = (page: Page) => footer(page).getByRole('status').filter({ hasText: /^Saved \d{1,2}:\d{2}/ })

async function openEditor(slug: string): Promise<Page> {
  const page = await newPage(browser, server)
  await page.goto(`/docs/${slug}/edit`)
  await visual(page).locator('h1').waitFor()
  return page
}

describe('editing', () => {
  it('saves from the editor, again and again, in both modes', async () => {
    const page = await openEditor('notes')
    await visual(page).locator('p').first().click()
    await page.keyboard.press('End')
    await page.keyboard.type(' More.')
    await page.keyboard.press('Control+s')
    await saved(page).waitFor()
    expect(await footer(page).innerText()).toContain('In sync')
    expect(stored('notes')).toBe('# Team Notes\n\nFirst line. More.\n')

    // The second save carries the tag the first one got back, so it is no conflict.
    await sourceTab(page).click()
    await sourceArea(page).fill('# Team Notes\n\nRewritten in the source.\n')
    await page.getByRole('textbox', { name: 'Document title' }).fill('Ignored, the text has a heading')
    await page.getByRole('button', { name: 'Save', exact: true }).click()
    await saved(page).waitFor()
    expect(stored('notes')).toBe('# Team Notes\n\nRewritten in the source.\n')
    expect(await sourceArea(page).inputValue()).toBe('# Team Notes\n\nRewritten in the source.\n')

    // What the reader shows afterwards is the saved text.
    await page.getByRole('button', { name: 'Back to reader' }).click()
    await page.locator('article.md-body').getByText('Rewritten in the source.').waitFor()
    expectClean(page)
    await page.context().close()
  })

  it('creates a document from the index and opens it, but never over an existing one', async () => {
    const page = await newPage(browser, server)
    await page.goto('/')
    await page.getByText(/^3 docs · /).waitFor()
    await page.getByRole('textbox', { name: 'Document title' }).fill('Core Service API')
    await page.getByRole('textbox', { name: 'Initial Markdown' }).fill('Endpoints and their errors.\n')
    await page.getByRole('button', { name: 'Create' }).click()
    // Without a heading of its own the text gets one from the title.
    await page.getByRole('heading', { name: 'Core Service API', level: 1 }).first().waitFor()
    expect(new URL(page.url()).pathname).toBe('/docs/core-service-api')
    expect(stored('core-service-api')).toBe('# Core Service API\n\nEndpoints and their errors.\n')
    await page.locator('article.md-body').getByText('Endpoints and their errors.').waitFor()

    await page.getByRole('button', { name: 'All documents' }).click()
    await page.getByText(/^4 docs · /).waitFor()
    await page.getByRole('textbox', { name: 'Document title' }).fill('Notes')
    await page.getByRole('button', { name: 'Create' }).click()
    await page.getByRole('alert').filter({ hasText: 'document "notes" already exists' }).waitFor()
    expect(new URL(page.url()).pathname).toBe('/')
    expect(stored('notes')).not.toContain('New Application Guide')
    expectClean(page, ['412 POST /api/docs/notes'])
    await page.context().close()
  })

  it('deletes a document and its feedback from the reader and returns to the index', async () => {
    const res = await fetch(`${server.base}/api/docs/doomed/comments`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ author: 'Ada', role: 'user', content: 'a note' }),
    })
    expect(res.status).toBe(201)
    const page = await newPage(browser, server)
    await page.goto('/docs/doomed')
    await page.locator('article.md-body').waitFor()
    const dialogs: string[] = []
    page.on('dialog', (d) => {
      dialogs.push(d.message())
      void d.accept()
    })
    await page.getByRole('button', { name: 'Delete document' }).click()
    await page.getByRole('heading', { name: 'Documentation' }).waitFor()
    expect(dialogs).toEqual(['Permanently delete “doomed” and its feedback?'])
    expect(new URL(page.url()).pathname).toBe('/')
    await page.locator('main').getByText('Team Notes').first().waitFor()
    expect(await page.locator('main').innerText()).not.toContain('doomed.md')
    expect(existsSync(join(server.root, 'docs', 'doomed.md'))).toBe(false)
    expect(existsSync(join(server.root, 'comments', 'doomed-comments.json'))).toBe(false)
    expectClean(page)
    await page.context().close()
  })

  it('refuses the second of two pages that edit one document, keeps its text and offers a reload', async () => {
    const [first, second] = [await openEditor('shared'), await openEditor('shared')]
    for (const [page, text] of [
      [first, '# Shared Page\n\nFirst page wins.\n'],
      [second, '# Shared Page\n\nSecond page was late.\n'],
    ] as const) {
      await sourceTab(page).click()
      await sourceArea(page).fill(text)
    }
    await first.keyboard.press('Control+s')
    await saved(first).waitFor()

    await second.keyboard.press('Control+s')
    await footer(second)
      .getByText('Save failed: the document changed since it was opened; reload it before saving')
      .waitFor()
    expect(stored('shared')).toBe('# Shared Page\n\nFirst page wins.\n')
    expect(await sourceArea(second).inputValue()).toBe('# Shared Page\n\nSecond page was late.\n')
    expect(await footer(second).innerText()).toContain('Unsaved changes')
    const reload = second.getByRole('button', { name: 'Reload document' })
    await checkPage(second, 'editor-conflict')

    // The reload brings the first page's text; saving on top of it now works.
    await reload.click()
    await visual(second).getByText('First page wins.').waitFor()
    expect(await reload.count()).toBe(0)
    expect(await footer(second).innerText()).toContain('In sync')
    await visual(second).locator('p').first().click()
    await second.keyboard.press('End')
    await second.keyboard.type(' Then the second.')
    await second.keyboard.press('Control+s')
    await saved(second).waitFor()
    expect(stored('shared')).toBe('# Shared Page\n\nFirst page wins. Then the second.\n')

    // Now the first page is the one holding an old text.
    await sourceArea(first).fill('# Shared Page\n\nStale.\n')
    await first.keyboard.press('Control+s')
    await footer(first).getByText(/^Save failed: the document changed/).waitFor()
    expect(stored('shared')).toBe('# Shared Page\n\nFirst page wins. Then the second.\n')
    expectClean(first, ['412 POST /api/docs/shared'])
    expectClean(second, ['412 POST /api/docs/shared'])
    await first.context().close()
    await second.context().close()
  })
})
