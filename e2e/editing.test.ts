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
const sourceTab = (page: Page) => page.getByRole('tablist', { name: 'Editor mode' }).getByRole('tab', { name: /Source Code/ })
const bar = (page: Page) => page.locator('.editor-bar')
const saved = (page: Page) => page.locator('#save-status').filter({ hasText: /^Saved \d{1,2}:\d{2}/ })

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
    expect(await bar(page).innerText()).toContain('In sync')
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
    await page.getByRole('link', { name: 'Back to reader' }).click()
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

    await page.getByRole('link', { name: 'All documents' }).click()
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

  it('refuses the second of two pages that edit one document, shows what changed, and keeps or drops its text', async () => {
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
    await bar(second).getByText('Save failed: the document changed since it was opened; reload it before saving').waitFor()
    const changes = second.getByRole('region', { name: 'Someone saved this document after you opened it' }).or(second.locator('section[aria-labelledby="conflict-heading"]'))
    const diff = changes.locator('pre')
    await diff.waitFor()
    expect(await diff.innerText()).toContain('− First page wins.')
    expect(await diff.innerText()).toContain('+ Second page was late.')
    expect(stored('shared')).toBe('# Shared Page\n\nFirst page wins.\n')
    expect(await sourceArea(second).inputValue()).toBe('# Shared Page\n\nSecond page was late.\n')
    expect(await bar(second).innerText()).toContain('Unsaved changes')
    await checkPage(second, 'editor-conflict')

    // Keeping the text: the next save goes over the stored version, having seen it.
    await changes.getByRole('button', { name: 'Keep my text' }).click()
    expect(await changes.count()).toBe(0)
    await second.keyboard.press('Control+s')
    await saved(second).waitFor()
    expect(stored('shared')).toBe('# Shared Page\n\nSecond page was late.\n')

    // Now the first page holds an old text; it takes the stored one instead.
    await sourceArea(first).fill('# Shared Page\n\nStale.\n')
    await first.keyboard.press('Control+s')
    await bar(first).getByText(/^Save failed: the document changed/).waitFor()
    first.once('dialog', (d) => void d.accept()) // the unsaved text goes, as asked
    await first.getByRole('button', { name: 'Load the stored text' }).click()
    await visual(first).getByText('Second page was late.').waitFor()
    expect(await bar(first).innerText()).toContain('In sync')
    expect(stored('shared')).toBe('# Shared Page\n\nSecond page was late.\n')
    expectClean(first, ['412 POST /api/docs/shared'])
    expectClean(second, ['412 POST /api/docs/shared'])
    await first.context().close()
    await second.context().close()
  })

  it('keeps every audience marker and task box through the visual editor, and changes an audience by its chip', async () => {
    const text = '# Runbook\n\nIntro.\n\n## Install <!-- pellor:operator -->\nSteps.\n\n- [ ] check disk\n- [x] back up\n\n## Internals <!--pellor:developer-->\nCode.\n\n## FAQ\nAnswers.\n'
    await fetch(`${server.base}/api/docs/runbook`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ content: text }) })
    const page = await openEditor('runbook')
    const chips = visual(page).locator('h2 [data-chip]')
    expect(await chips.allInnerTexts()).toEqual(['🔵 Operator', '🔴 Developer', '○ Shared'])
    expect(await visual(page).innerText()).not.toContain('<!--')
    await checkPage(page, 'editor-audience-chips')

    // One character typed elsewhere: everything else stays as written.
    await visual(page).getByText('Intro.').click()
    await page.keyboard.press('End')
    await page.keyboard.type('!')
    await page.keyboard.press('Control+s')
    await saved(page).waitFor()
    expect(stored('runbook')).toBe(text.replace('Intro.', 'Intro.!'))

    // The FAQ goes to users, by its chip; a task is ticked.
    await chips.nth(2).click()
    const menu = page.getByRole('menu', { name: 'Section audience' })
    await checkPage(page, 'editor-audience-menu')
    await menu.getByRole('menuitemradio', { name: '🟢 User' }).click()
    expect(await chips.nth(2).innerText()).toBe('🟢 User')
    await visual(page).locator('.task-box').first().click()
    await page.keyboard.press('Control+s')
    await page.locator('#save-status').filter({ hasText: /^Saved/ }).waitFor()
    await expect.poll(() => stored('runbook')).toBe(text.replace('Intro.', 'Intro.!').replace('## FAQ', '## FAQ <!-- pellor:user -->').replace('- [ ] check', '- [x] check'))
    expectClean(page)
    await page.context().close()
  })

  it('asks before leaving unsaved changes, in the page, on Back and when the browser leaves', async () => {
    const page = await newPage(browser, server)
    await page.goto('/docs/notes')
    await page.getByRole('link', { name: 'Edit' }).click()
    await visual(page).locator('p').first().click()
    await page.keyboard.type('unsaved ')
    const asked: string[] = []
    page.once('dialog', (d) => (asked.push(d.message()), void d.dismiss()))
    await page.getByRole('link', { name: 'Back to reader' }).click()
    expect(asked).toEqual(['You have unsaved changes. Leave this page and lose them?'])
    expect(new URL(page.url()).pathname).toBe('/docs/notes/edit')
    page.once('dialog', (d) => (asked.push(d.message()), void d.dismiss()))
    await page.goBack()
    await expect.poll(() => asked.length).toBe(2)
    await expect.poll(() => new URL(page.url()).pathname).toBe('/docs/notes/edit')
    expect(await visual(page).innerText()).toContain('unsaved')
    // Closing the tab: the browser's own question.
    const kinds: string[] = []
    page.once('dialog', (d) => (kinds.push(d.type()), void d.accept()))
    await page.close({ runBeforeUnload: true })
    await expect.poll(() => kinds).toEqual(['beforeunload'])
    await page.context().close()
  })
})
