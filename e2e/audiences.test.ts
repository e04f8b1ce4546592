// Audiences beyond one page: the audience in the address, the coverage marks and the "missing
// for" filter of the index, the content search that opens the right section, and the reader's
// feedback figures for the chosen audience.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Browser, Page } from 'playwright-core'
import { checkPage, launchBrowser, newPage, startPellor, type Pellor, expectClean } from './harness'

const filler = (word: string) => Array.from({ length: 40 }, (_, i) => `${word} line ${i}, long enough to need scrolling.`).join('\n\n')

const GUIDE = `# Field Guide

Intro for everybody.

## For Users
User-only text.

${filler('user')}

## Troubleshooting
Shared text.

${filler('shared')}

## Running it <!-- pellor:operator -->
Operator-only text about the zeppelin hangar.

${filler('operator')}

## API reference
Developer-only text.
`

const DOCS = {
  'field-guide': GUIDE,
  'ops-notes': '# Ops Notes\n\n## Deployment\nThe zeppelin needs a mast.\n\n## Backup\nNightly.\n',
  'plain-page': '# Plain Page\n\nNo sections at all.\n',
}

let browser: Browser
let server: Pellor
beforeAll(async () => {
  ;[browser, server] = await Promise.all([launchBrowser(), startPellor({ samples: false, docs: DOCS })])
})
afterAll(async () => {
  await browser?.close()
  await server?.stop()
})

const body = (page: Page) => page.locator('article.md-body')
const tab = (page: Page, name: string) => page.getByRole('tablist', { name: 'Audience' }).getByRole('tab', { name })
const address = (page: Page) => {
  const u = new URL(page.url())
  return u.pathname + u.search
}

async function open(path: string): Promise<Page> {
  const page = await newPage(browser, server)
  await page.goto(path)
  return page
}

// The top of `heading` lies within the viewport's upper part (scrolled to, below the header).
async function inView(page: Page, text: string): Promise<boolean> {
  const box = await body(page).getByRole('heading', { name: new RegExp(`^${text}( Link to this section)?$`) }).boundingBox()
  return box !== null && box.y >= 0 && box.y < 300
}

describe('the audience in the address', () => {
  it('opens the view it names and follows the tabs without new history entries', async () => {
    const page = await open('/docs/field-guide?audience=operator')
    await body(page).waitFor()
    expect(await tab(page, 'Operator').getAttribute('aria-selected')).toBe('true')
    expect(await body(page).innerText()).toContain('Operator-only text')
    expect(await body(page).innerText()).not.toContain('User-only text')

    const entries = await page.evaluate(() => history.length)
    await tab(page, 'Developer').click()
    expect(address(page)).toBe('/docs/field-guide?audience=developer')
    expect(await body(page).innerText()).toContain('Developer-only text')
    await tab(page, 'User').click()
    expect(address(page)).toBe('/docs/field-guide') // the default view drops the query
    expect(await page.evaluate(() => history.length)).toBe(entries)

    // "Link" copies what the address bar shows.
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write'])
    await tab(page, 'Operator').click()
    await page.getByRole('button', { name: 'Link' }).click()
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(server.base + '/docs/field-guide?audience=operator')

    // A link in the document to the document itself opens its default view, address and all.
    await page.evaluate(() => {
      const a = document.createElement('a')
      a.href = '/docs/field-guide'
      a.textContent = 'self link'
      document.querySelector('article.md-body')!.append(a)
    })
    await body(page).getByRole('link', { name: 'self link' }).click()
    expect(address(page)).toBe('/docs/field-guide')
    expect(await tab(page, 'User').getAttribute('aria-selected')).toBe('true')
    await page.goBack()
    await expect.poll(async () => tab(page, 'Operator').getAttribute('aria-selected')).toBe('true')

    // A reload keeps the view.
    await page.reload()
    await body(page).waitFor()
    expect(await tab(page, 'Operator').getAttribute('aria-selected')).toBe('true')
    await checkPage(page, 'reader-operator-view')
    expectClean(page)
    await page.context().close()
  })

  it('falls back to the user view for an unknown audience and says so in the address', async () => {
    for (const query of ['?audience=admin', '?audience=', '?audience=%20Developer%20']) {
      const page = await open('/docs/field-guide' + query)
      await body(page).waitFor()
      const want = query.includes('Developer') ? 'Developer' : 'User'
      expect(await tab(page, want).getAttribute('aria-selected'), query).toBe('true')
      expect(address(page), query).toBe(want === 'User' ? '/docs/field-guide' : '/docs/field-guide?audience=developer')
      await page.context().close()
    }
  })

  it('links each outline line to the view that shows its section, scrolled there', async () => {
    const page = await open('/docs/field-guide')
    await body(page).waitFor()
    const outline = page.getByRole('navigation', { name: 'On this page' })
    const running = outline.getByRole('link', { name: /Running it/ })
    expect(await running.getAttribute('href')).toBe('/docs/field-guide?audience=operator#running-it')
    expect(await outline.getByRole('link', { name: /Troubleshooting/ }).getAttribute('href')).toBe('/docs/field-guide#troubleshooting')
    await running.click()
    expect(address(page)).toBe('/docs/field-guide?audience=operator')
    expect(new URL(page.url()).hash).toBe('#running-it')
    expect(await tab(page, 'Operator').getAttribute('aria-selected')).toBe('true')
    await expect.poll(() => inView(page, 'Running it')).toBe(true)
    await page.context().close()
  })
})

describe('coverage on the index', () => {
  it('marks per card which audiences have sections and filters what is missing', async () => {
    const page = await open('/')
    await page.getByText(/^3 docs · \d+ comments$/).waitFor()
    const marks = (slug: string) => page.locator('li', { hasText: `${slug}.md` }).getByRole('list', { name: /Audience sections/ })
    const guide = marks('field-guide')
    for (const label of ['user', 'operator', 'developer']) {
      expect(await guide.getByText(`${label} section`).count(), label).toBe(1)
    }
    const ops = marks('ops-notes')
    expect(await ops.getByText(/operator section/).count()).toBe(1)
    expect(await ops.getByText('missing for users').count()).toBe(1)
    expect(await ops.getByText('missing for developers').count()).toBe(1)
    expect(await marks('plain-page').getByText(/^missing for/).count()).toBe(3)

    const titles = () => page.locator('main ul.grid > li a.card-link').allInnerTexts()
    const filter = page.getByRole('group', { name: 'Missing for' })
    await filter.getByRole('button', { name: 'operators' }).click()
    await expect.poll(async () => (await titles()).sort()).toEqual(['Plain Page'])
    await filter.getByRole('button', { name: 'developers' }).click()
    await expect.poll(async () => (await titles()).sort()).toEqual(['Ops Notes', 'Plain Page'])
    expect(await filter.getByRole('button', { name: 'developers' }).getAttribute('aria-pressed')).toBe('true')
    await checkPage(page, 'index-missing-for-developers')
    await filter.getByRole('button', { name: 'developers' }).click()
    await expect.poll(async () => (await titles()).length).toBe(3)

    // A mark opens the reader on that audience.
    await guide.getByText(/operator section/).locator('..').click()
    await body(page).waitFor()
    expect(address(page)).toBe('/docs/field-guide?audience=operator')
    expectClean(page)
    await page.context().close()
  })
})

describe('search in content', () => {
  it('lists matching sections and opens the reader on their audience at the section', async () => {
    const page = await open('/')
    await page.getByText(/^3 docs/).waitFor()
    await page.getByRole('searchbox', { name: 'Search documents' }).fill('zeppelins')
    const found = page.getByRole('list', { name: 'Sections found' })
    await found.waitFor()
    expect(await page.getByText('No documents match “zeppelins”.').count()).toBe(1) // no title matches
    const items = found.getByRole('listitem')
    await expect.poll(() => items.count()).toBe(2)
    expect(await items.allInnerTexts()).toEqual(
      expect.arrayContaining([expect.stringMatching(/Field Guide\s*› Running it/), expect.stringMatching(/Ops Notes\s*› Deployment/)]),
    )
    expect(await found.locator('mark', { hasText: 'zeppelin' }).count()).toBe(2)
    await checkPage(page, 'index-search-in-content')

    // Only the developers' view: neither section is in it.
    await page.getByRole('radiogroup', { name: 'Search the sections of' }).getByRole('radio', { name: 'Developer' }).click()
    await page.getByText('No section mentions “zeppelins”.').waitFor()
    await page.getByRole('radio', { name: 'All audiences' }).click()

    await found.getByRole('link', { name: /Field Guide\s*› Running it/ }).click()
    await body(page).waitFor()
    expect(address(page)).toBe('/docs/field-guide?audience=operator')
    expect(await tab(page, 'Operator').getAttribute('aria-selected')).toBe('true')
    await expect.poll(() => inView(page, 'Running it')).toBe(true)
    expect(await page.evaluate(() => window.scrollY)).toBeGreaterThan(300)
    // Back to the index, with one history entry in between.
    await page.goBack()
    await page.getByRole('searchbox', { name: 'Search documents' }).waitFor()
    expect(address(page)).toBe('/?q=zeppelins') // with the search, which the field shows again
    expect(await page.getByRole('searchbox', { name: 'Search documents' }).inputValue()).toBe('zeppelins')
    expectClean(page)
    await page.context().close()
  })
})

describe('feedback figures in the reader', () => {
  it('shows the chosen audience’s comment count and latest time', async () => {
    const page = await open('/docs/ops-notes?audience=operator')
    const figures = page.getByRole('region', { name: 'Feedback from operators' })
    await figures.getByText('No operator feedback yet.').waitFor()
    for (const role of ['operator', 'operator', 'user']) {
      const res = await fetch(`${server.base}/api/docs/ops-notes/comments`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ role, content: `from ${role}`, timestamp: role === 'user' ? '2031-01-01T00:00:00Z' : '2030-05-04T03:02:01Z' }),
      })
      expect(res.status).toBe(201)
    }
    await page.reload()
    await figures.getByText('2 comments').waitFor()
    expect(await figures.locator('time').getAttribute('datetime')).toBe('2030-05-04T03:02:01Z')
    await tab(page, 'User').click()
    const users = page.getByRole('region', { name: 'Feedback from users' })
    await users.getByText('1 comment', { exact: true }).waitFor()
    expect(await users.locator('time').getAttribute('datetime')).toBe('2031-01-01T00:00:00Z')
    await tab(page, 'Developer').click()
    await page.getByRole('region', { name: 'Feedback from developers' }).getByText('No developer feedback yet.').waitFor()
    await checkPage(page, 'reader-feedback-figures')
    expectClean(page)
    await page.context().close()
  })
})
