// The editor: visual and source modes, the conversion back to Markdown, counters, saving.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Browser, Page } from 'playwright-core'
import { checkPage, launchBrowser, NARROW, newPage, startPellor, type Pellor } from './harness'

const DRAFT = `# Draft Title

Some *text* with \`code\`.

## For Users
- one
- two

\`\`\`js
const snake_case = 1
\`\`\`
`

// editing.test.ts saves for real; here the editing surface itself.
let browser: Browser
let server: Pellor
beforeAll(async () => {
  ;[browser, server] = await Promise.all([launchBrowser(), startPellor({ docs: { draft: DRAFT } })])
})
afterAll(async () => {
  await browser?.close()
  await server?.stop()
})

const visual = (page: Page) => page.getByRole('textbox', { name: 'Visual markdown editor' })
const sourceArea = (page: Page) => page.getByRole('textbox', { name: 'Markdown source' })
const footer = (page: Page) => page.locator('section[aria-label="Markdown editor"] footer')
const bar = (page: Page) => page.locator('.editor-bar')
const modeTab = (page: Page, name: RegExp) => page.getByRole('tablist', { name: 'Editor mode' }).getByRole('tab', { name })
const tool = (page: Page, name: string) => page.getByRole('toolbar').getByRole('button', { name, exact: true })

async function openEditor(slug = 'draft'): Promise<Page> {
  const page = await newPage(browser, server)
  await page.goto(`/docs/${slug}/edit`)
  await visual(page).locator('h1').waitFor()
  return page
}

async function selectText(page: Page, text: string) {
  await visual(page).evaluate((area, t) => {
    const walker = document.createTreeWalker(area, NodeFilter.SHOW_TEXT)
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const at = n.nodeValue!.indexOf(t)
      if (at >= 0) {
        const r = document.createRange()
        r.setStart(n, at)
        r.setEnd(n, at + t.length)
        getSelection()!.removeAllRanges()
        getSelection()!.addRange(r)
        return
      }
    }
    throw new Error('no text ' + t)
  }, text)
}

async function sourceText(page: Page): Promise<string> {
  await modeTab(page, /Source Code/).click()
  return sourceArea(page).inputValue()
}

describe('editor', () => {
  it('shows the document in the visual mode, converts edits back to Markdown and counts', async () => {
    const page = await openEditor()
    expect(await page.getByRole('textbox', { name: 'Document title' }).inputValue()).toBe('Draft Title')
    expect(await page.getByText('data/docs/draft.md').count()).toBe(1)
    expect(await bar(page).innerText()).toContain('In sync')
    expect(await modeTab(page, /Visual Edit/).getAttribute('aria-selected')).toBe('true')
    const tools = await page.getByRole('toolbar').getByRole('button').evaluateAll((bs) => bs.map((b) => b.getAttribute('aria-label')))
    expect(tools).toEqual([
      'Bold', 'Italic', 'Inline code', 'Strikethrough', 'Heading 1', 'Heading 2', 'Heading 3', 'Bullet list',
      'Numbered list', 'Quote', 'Paragraph', 'Code block', 'Link', 'Undo', 'Redo',
    ])
    await checkPage(page, 'editor-visual')

    await selectText(page, 'Some')
    await tool(page, 'Bold').click()
    await visual(page).locator('ul li').last().click()
    await page.keyboard.press('End')
    await page.keyboard.type(' and three')
    await expect.poll(() => bar(page).innerText()).toContain('Unsaved changes')
    expect(await footer(page).innerText()).toContain('mode: visual')

    // Only the changed blocks are written anew; the rest stays as it was.
    const md = await sourceText(page)
    expect(md).toBe('# Draft Title\n\n**Some** *text* with `code`.\n\n## For Users\n- one\n- two and three\n\n```js\nconst snake_case = 1\n```\n')
    expect(await bar(page).innerText()).toContain('Unsaved changes')
    expect(await footer(page).innerText()).toContain('mode: source')
    await page.context().close()
  })

  it('toggles headings and inserts inline code at the caret', async () => {
    const page = await openEditor()
    await visual(page).locator('p').first().click()
    await tool(page, 'Heading 2').click()
    expect(await visual(page).locator('h2').first().innerText()).toContain('Some')
    await tool(page, 'Heading 2').click() // again: back to a paragraph
    expect(await visual(page).locator('h2').count()).toBe(1)
    await visual(page).locator('p').first().click()
    await page.keyboard.press('End')
    await tool(page, 'Inline code').click()
    const md = await sourceText(page)
    expect(md).toContain('Some *text* with `code`.\\`code\\`\n')
    await page.context().close()
  })

  it('edits the source beside a live preview, with counters', async () => {
    const page = await openEditor()
    await modeTab(page, /Source Code/).click()
    await sourceArea(page).fill('# Title\nTwo words')
    const preview = page.locator('.md-body').filter({ hasText: 'Two words' })
    await preview.locator('h1', { hasText: 'Title' }).waitFor()
    // Only the preview: nothing of the visual area stays behind after the switch.
    expect(await page.getByText('Live preview').locator('..').innerText()).not.toContain('Draft Title')
    const counters = await footer(page).innerText()
    expect(counters).toContain('3 words')
    expect(counters).toContain('17 chars')
    expect(counters).toContain('2 lines')
    expect(await bar(page).innerText()).toContain('Unsaved changes')
    await checkPage(page, 'editor-source')

    // Formatting tools only point back to the visual mode; undo and redo do nothing here.
    await tool(page, 'Bold').click()
    await page.getByText('Switch to Visual Edit to use formatting tools').waitFor()
    await tool(page, 'Undo').click()
    expect(await sourceArea(page).inputValue()).toBe('# Title\nTwo words')
    await page.getByText('Switch to Visual Edit to use formatting tools').waitFor({ state: 'detached', timeout: 4000 })

    await modeTab(page, /Visual Edit/).click()
    expect(await visual(page).locator('h1').innerText()).toBe('Title')
    await page.context().close()
  })

  it('saves with Ctrl+S and shows the server refusing beside Save', async () => {
    const page = await openEditor()
    await page.route('**/api/docs/draft', (route) =>
      route.request().method() === 'POST'
        ? route.fulfill({ status: 503, contentType: 'application/json', body: JSON.stringify({ error: { code: 'internal_error', message: 'the disk is full' }, status: 503 }) })
        : route.fallback(),
    )
    await visual(page).locator('p').first().click()
    await page.keyboard.type('x')
    await page.keyboard.press('Control+s')
    await bar(page).getByText('Save failed: the disk is full').waitFor()
    expect(await bar(page).innerText()).toContain('Unsaved changes')
    await modeTab(page, /Source Code/).click()
    await page.keyboard.press('Control+s')
    await bar(page).getByText('Save failed: the disk is full').waitFor()
    // The document on the server is unchanged.
    expect(await (await fetch(`${server.base}/api/docs/draft`)).text()).toBe(DRAFT)
    // Far down a long document, the state still stands beside Save.
    await page.setViewportSize(NARROW)
    await sourceArea(page).fill(DRAFT + '\n' + 'More text.\n\n'.repeat(200))
    await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight))
    await page.keyboard.press('Control+s')
    const status = page.locator('#save-status')
    await status.getByText('Save failed: the disk is full').waitFor()
    const box = await status.boundingBox()
    expect(box!.y).toBeGreaterThanOrEqual(0)
    expect(box!.y).toBeLessThan(844)
    await page.context().close()
  })

  it('makes a link of the selection', async () => {
    const page = await openEditor()
    page.once('dialog', (d) => {
      expect([d.type(), d.message(), d.defaultValue()]).toEqual(['prompt', 'Link target', 'https://'])
      void d.accept('https://example.com/x')
    })
    await selectText(page, 'text')
    await page.keyboard.press('Control+k')
    await visual(page).locator('a[href="https://example.com/x"]').waitFor()
    expect(await sourceText(page)).toContain('*[text](https://example.com/x)*')
    await page.context().close()
  })

  it('says why a document cannot be edited', async () => {
    const page = await newPage(browser, server)
    await page.goto('/docs/nope/edit/')
    const text = page.getByText(/^Cannot edit/)
    await text.waitFor()
    expect(await text.innerText()).toBe('Cannot edit “nope”: storage: not found: doc "nope". Back to the index.')
    await page.getByRole('link', { name: 'Back to the index' }).click()
    await page.getByRole('heading', { name: 'Documentation' }).waitFor()
    await page.context().close()
  })
})
