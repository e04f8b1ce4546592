// The client on a realistic data root (corpus.mjs: 45 documents, long ones with 35 sections,
// a 60-row table, code, images, long titles and slugs, 109 comments): sections that can be
// linked and come back on reload, Back and Forward; the outline beside the text or folded
// above it; layouts that hold at every width; code blocks; the light theme; printing.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Browser } from 'playwright-core'
import { corpus, CORPUS_ENV, LONG_SLUG, LONG_TITLE, postComments } from './corpus.mjs'
import { checkPage, expectAccessible, expectClean, launchBrowser, NARROW, newPage, screenshot, startPellor, WIDE, type Pellor, type TestPage } from './harness'

let browser: Browser
let server: Pellor
beforeAll(async () => {
  const { docs, comments } = corpus()
  ;[browser, server] = await Promise.all([launchBrowser(), startPellor({ samples: false, docs, env: CORPUS_ENV })])
  await postComments(server.base, comments)
}, 120_000)
afterAll(async () => {
  await browser?.close()
  await server?.stop()
})

const body = (page: TestPage) => page.locator('article.md-body')
const address = (page: TestPage) => {
  const u = new URL(page.url())
  return u.pathname + u.search + u.hash
}
// The top of the heading of `id` stands just under the sticky bars.
const headingTop = (page: TestPage, id: string) => page.evaluate((i) => document.getElementById('sec-' + i)?.getBoundingClientRect().top ?? null, id)

async function open(path: string, viewport = WIDE): Promise<TestPage> {
  const page = await newPage(browser, server)
  await page.setViewportSize(viewport)
  await page.goto(path)
  return page
}

describe('sections', () => {
  it('have prefixed ids and anchors; an address with one opens the view there', async () => {
    const page = await open('/docs/manual-1?audience=operator#deployment-10')
    await body(page).waitFor()
    await expect.poll(() => headingTop(page, 'deployment-10')).toBeLessThan(140)
    expect(await headingTop(page, 'deployment-10')).toBeGreaterThan(40)
    // No heading takes a bare id a document could clobber the page with.
    expect(await body(page).locator('h1[id], h2[id], h3[id]').evaluateAll((hs) => hs.every((h) => h.id.startsWith('sec-')))).toBe(true)
    const anchor = body(page).locator('#sec-deployment-10 a.heading-anchor')
    expect(await anchor.getAttribute('href')).toBe('#deployment-10')
    await checkPage(page, 'reader-at-section')
    expectClean(page)
    await page.context().close()
  })

  it('of another audience open in their view, from the address and from links', async () => {
    // "api-reference-3" is a developers' section: the users' view does not show it.
    const page = await open('/docs/manual-1#api-reference-3')
    await body(page).waitFor()
    await expect.poll(() => address(page)).toBe('/docs/manual-1?audience=developer#api-reference-3')
    await expect.poll(() => headingTop(page, 'api-reference-3')).toBeLessThan(140)
    await page.context().close()
  })

  it('are reached by in-document links, and reload, Back and Forward keep the place', async () => {
    const page = await open('/docs/manual-1')
    await body(page).waitFor()
    await body(page).getByRole('link', { name: 'the first section' }).click()
    await expect.poll(() => address(page)).toBe('/docs/manual-1#troubleshooting-4')
    await expect.poll(() => headingTop(page, 'troubleshooting-4')).toBeLessThan(140)
    // Scrolled on by hand, then reloaded: the same place.
    await page.evaluate(() => window.scrollBy(0, 1500))
    const y = await page.evaluate(() => window.scrollY)
    await page.waitForTimeout(400)
    await page.reload()
    await body(page).waitFor()
    await expect.poll(() => page.evaluate(() => window.scrollY)).toBe(y)
    // Back to the top of the document, Forward to the section.
    await page.goBack()
    await expect.poll(() => address(page)).toBe('/docs/manual-1')
    await expect.poll(() => page.evaluate(() => window.scrollY)).toBeLessThan(50)
    await page.goForward()
    await expect.poll(() => page.evaluate(() => window.scrollY)).toBe(y)
    // Into another document and back: the place the link was followed from.
    const link = body(page).getByRole('link', { name: 'link to another document' }).first()
    await link.scrollIntoViewIfNeeded()
    const from = await page.evaluate(() => window.scrollY)
    await link.click()
    await expect.poll(() => new URL(page.url()).pathname).toMatch(/^\/docs\/guide-/)
    await page.goBack()
    await body(page).waitFor()
    await expect.poll(() => page.evaluate(() => window.scrollY)).toBe(from)
    expectClean(page)
    await page.context().close()
  })
})

describe('the outline', () => {
  it('stays beside the text on wide screens and marks the section in view', async () => {
    const page = await open('/docs/manual-1')
    await body(page).waitFor()
    const outline = page.getByRole('navigation', { name: 'On this page' })
    expect(await outline.getByRole('listitem').count()).toBeGreaterThan(30)
    // The document's text is on the first screen.
    const text = await body(page).locator('p').first().boundingBox()
    expect(text!.y).toBeLessThan(800)
    await page.evaluate(() => document.getElementById('sec-troubleshooting-12')!.scrollIntoView())
    await expect.poll(() => outline.locator('[aria-current="location"]').innerText()).toContain('Troubleshooting 12')
    const box = await outline.boundingBox()
    expect(box!.y).toBeGreaterThanOrEqual(0)
    expect(box!.y).toBeLessThan(120)
    // A line opens the section, in its audience's view when it is not in this one.
    await outline.getByRole('link', { name: /Deployment 10/ }).click()
    await expect.poll(() => address(page)).toBe('/docs/manual-1?audience=operator#deployment-10')
    await expect.poll(() => headingTop(page, 'deployment-10')).toBeLessThan(140)
    await checkPage(page, 'reader-outline-scrolled')
    await page.context().close()
  })

  it('is a folded "On this page" control on phones, with the text on the first screen', async () => {
    const page = await open('/docs/manual-1', NARROW)
    await body(page).waitFor()
    const text = await body(page).locator('p').first().boundingBox()
    expect(text!.y).toBeLessThan(844)
    const control = page.locator('.outline-bar summary')
    expect(await control.innerText()).toContain('On this page')
    expect(await page.locator('.outline-bar details').getAttribute('open')).toBeNull()
    await page.evaluate(() => window.scrollTo(0, 6000))
    expect((await control.boundingBox())!.y).toBeLessThan(120) // it travels along
    await control.click()
    await checkPage(page, 'reader-on-this-page-open')
    await page.setViewportSize(NARROW)
    await page.locator('.outline-bar').getByRole('link', { name: /Schema 15/ }).click()
    await expect.poll(() => headingTop(page, 'schema-15')).toBeLessThan(160)
    expect(await page.locator('.outline-bar details').getAttribute('open')).toBeNull()
    expectClean(page)
    await page.context().close()
  })
})

describe('layout', () => {
  const widths = [320, 360, 390, 768, 1024, 1280, 1440, 1920]
  it.each([
    ['index', '/'],
    ['long title', '/docs/long-title'],
    ['long slug', `/docs/${LONG_SLUG}`],
    ['long document', '/docs/manual-1?audience=operator'],
    ['editor', `/docs/${LONG_SLUG}/edit`],
  ])('holds at every width: %s', async (_, path) => {
    const page = await open(path)
    await page.locator('main > *').first().waitFor()
    await page.waitForLoadState('networkidle')
    for (const width of widths) {
      await page.setViewportSize({ width, height: 800 })
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth)
      expect(overflow, `${path} at ${width} px`).toBe(0)
    }
    expectClean(page)
    await page.context().close()
  })

  it('truncates long titles with the full text in a tooltip, and scrolls tables in their box', async () => {
    const page = await open('/', NARROW)
    const card = page.locator('a.card-link', { hasText: LONG_TITLE.slice(0, 20) })
    expect(await card.getAttribute('title')).toBe(LONG_TITLE)
    await page.goto('/docs/manual-1?audience=operator#settings')
    await body(page).waitFor()
    const box = body(page).locator('.table-scroll').first()
    const sizes = await box.evaluate((el) => ({ scroll: el.scrollWidth, client: el.clientWidth }))
    expect(sizes.scroll).toBeGreaterThan(sizes.client) // the table scrolls sideways
    // Cells break between words only: no cell is narrower than its longest word.
    const broken = await box.locator('td, th').evaluateAll((cells) =>
      cells.filter((c) => {
        const range = document.createRange()
        range.selectNodeContents(c)
        const words = (c.textContent ?? '').split(/\s+/)
        return words.some((w) => w.length > 3 && c.getClientRects()[0].width < w.length * 4)
      }).length,
    )
    expect(broken).toBe(0)
    // A short word stands on one line, never one letter a line.
    const lines = (text: string) =>
      box.locator('td', { hasText: text }).first().evaluate((td) => {
        const range = document.createRange()
        range.selectNodeContents(td)
        return new Set(Array.from(range.getClientRects(), (r) => Math.round(r.top))).size
      })
    expect(await lines('Scope')).toBe(1)
    expect(await lines('keeps the service steady')).toBeLessThan(12) // prose gets room to be read
    await screenshot(page, 'reader-wide-table-390')
    await page.context().close()
  })
})

describe('code', () => {
  it('is highlighted, has a copy button, and the highlighter loads only with code', async () => {
    const plain = await open('/docs/long-title')
    await body(plain).waitFor()
    await plain.waitForLoadState('networkidle')
    const scripts = () => plain.evaluate(() => performance.getEntriesByType('resource').map((r) => r.name).filter((n) => n.endsWith('.js')))
    expect((await scripts()).some((s) => s.includes('/hljs-'))).toBe(false)
    await plain.context().close()

    const page = await open('/docs/manual-1?audience=developer')
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write'])
    await body(page).waitFor()
    const block = body(page).locator('.code-block', { has: page.locator('code[class*="language-"]') }).first()
    await block.locator('code.hljs').waitFor()
    expect(await block.locator('code span[class^="hljs-"]').count()).toBeGreaterThan(0)
    await block.getByRole('button', { name: 'Copy code' }).click()
    await block.getByRole('button', { name: 'Code copied' }).waitFor()
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(await block.locator('pre').innerText())
    await block.scrollIntoViewIfNeeded()
    await checkPage(page, 'reader-code')
    expectClean(page)
    await page.context().close()
  })
})

describe('the light theme', () => {
  it('follows the system, is kept when chosen, and passes the contrast rules', async () => {
    const page = await newPage(browser, server, { colorScheme: 'light' })
    await page.goto('/')
    await page.locator('a.card-link').first().waitFor()
    expect(await page.getAttribute('html', 'class')).toBe('light')
    await checkPage(page, 'index-light')
    for (const path of ['/docs/manual-1?audience=developer', '/docs/manual-1/edit']) {
      await page.goto(path)
      await page.locator('.md-body').first().waitFor()
      await expectAccessible(page, `${path} in the light theme`)
    }
    await page.goto('/docs/manual-1')
    await body(page).waitFor()
    await checkPage(page, 'reader-light')
    // The toggle's choice outlives the page.
    await page.getByRole('button', { name: 'Switch to the dark theme' }).click()
    expect(await page.getAttribute('html', 'class')).toBe('dark')
    await page.reload()
    await body(page).waitFor()
    expect(await page.getAttribute('html', 'class')).toBe('dark')
    expect(await page.getByRole('button', { name: 'Switch to the light theme' }).count()).toBe(1)
    expectClean(page)
    await page.context().close()
  })
})

describe('printing', () => {
  it('prints only the document of the chosen audience, black on white, with link targets', async () => {
    const page = await open('/docs/manual-1?audience=operator')
    await body(page).waitFor()
    await page.emulateMedia({ media: 'print' })
    for (const hidden of ['header.site-header', 'aside', '[role="tablist"]', '.outline-column', '.copy-code']) {
      expect(await page.locator(hidden).first().isVisible(), hidden).toBe(false)
    }
    expect(await body(page).isVisible()).toBe(true)
    const colours = await body(page).evaluate((el) => [getComputedStyle(el).color, getComputedStyle(document.body).backgroundColor])
    expect(colours).toEqual(['rgb(0, 0, 0)', 'rgb(255, 255, 255)'])
    const after = await body(page).locator('a[href^="/docs/"]').first().evaluate((a) => getComputedStyle(a, '::after').content)
    expect(after).toMatch(/^" \(\/docs\//)
    expect(await body(page).innerText()).toContain('Deployment 2')
    expect(await body(page).innerText()).not.toContain('For Users 1')
    await page.pdf({ path: '/dev/null' }).catch(() => undefined) // headless prints; the layout is what is checked
    await page.context().close()
  })
})
