// The feedback panel beside the reader: post, count, filter, delete, refusals.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Browser, Page } from 'playwright-core'
import { checkPage, launchBrowser, NARROW, newPage, startPellor, type Pellor, expectClean } from './harness'

let browser: Browser
let server: Pellor
beforeAll(async () => {
  ;[browser, server] = await Promise.all([
    launchBrowser(),
    startPellor({
      samples: false,
      docs: { notes: '# Notes\n\nSome text.\n', quiet: '# Quiet\n', chatty: '# Chatty\n\n' + 'Text.\n\n'.repeat(60), long: '# Long\n\n' + 'A paragraph of text.\n\n'.repeat(80) },
      env: { PELLOR_COMMENT_RATE: '1000/s,burst=1000' }, // the tests post more than a reader would at once
    }),
  ])
})
afterAll(async () => {
  await browser?.close()
  await server?.stop()
})

async function openReader(slug: string): Promise<Page> {
  const page = await newPage(browser, server)
  await page.goto(`/docs/${slug}`)
  await page.getByRole('heading', { name: 'Audience feedback' }).waitFor()
  return page
}

const panel = (page: Page) => page.locator('section', { has: page.getByRole('heading', { name: 'Audience feedback' }) })
const comments = (page: Page) => panel(page).getByRole('list', { name: 'Comments' }).getByRole('listitem')
const filters = (page: Page) => panel(page).getByRole('group', { name: 'Show feedback of' }).getByRole('button')

async function post(page: Page, author: string, audience: string, text: string) {
  const p = panel(page)
  await p.getByRole('textbox', { name: 'Author' }).fill(author)
  await p.getByRole('radio', { name: new RegExp(audience) }).click()
  await p.getByRole('textbox', { name: 'Comment content' }).fill(text)
  await p.getByRole('button', { name: 'Post comment' }).click()
}

describe('feedback', () => {
  it('posts, counts, filters and deletes comments', async () => {
    const page = await openReader('notes')
    expect(await panel(page).innerText()).toContain('No feedback yet. Be the first to leave a note for this audience.')
    expect(await panel(page).getByRole('status').innerText()).toBe('Feedback is stored as JSON next to the document.')

    await post(page, 'Ada', 'User', '  First note\n  second line  ')
    await expect.poll(() => comments(page).count()).toBe(1)
    await post(page, 'Grace', 'Operator', 'Ops note')
    await expect.poll(() => comments(page).count()).toBe(2)
    await post(page, '', 'User', 'Anonymous')
    await expect.poll(() => comments(page).count()).toBe(3)

    expect(await filters(page).allInnerTexts()).toEqual(['All 3', '🟢 2', '🔵 1', '🔴 0'])
    expect(await page.getByText('3 comments').count()).toBe(1) // the reader's header
    const first = comments(page).first()
    expect(await first.innerText()).toContain('Ada')
    expect(await first.locator('p').innerText()).toBe('First note\n  second line')
    expect(await first.locator('time').getAttribute('datetime')).toMatch(/^\d{4}-\d\d-\d\dT.*Z$/)
    // An empty author is the server's choice: the audience's label.
    expect(await comments(page).nth(2).innerText()).toContain('User')
    await checkPage(page, 'feedback')

    await filters(page).nth(2).click() // operators
    expect(await comments(page).allInnerTexts()).toEqual([expect.stringContaining('Ops note')])
    await filters(page).nth(3).click() // developers
    expect(await panel(page).innerText()).toContain('No feedback yet.')
    await filters(page).first().click()

    page.on('dialog', () => {
      throw new Error('deleting a comment asks nothing')
    })
    await comments(page).nth(1).hover()
    await comments(page).nth(1).getByRole('button', { name: 'Delete comment' }).click()
    await expect.poll(() => comments(page).count()).toBe(2)
    expect(await comments(page).allInnerTexts()).not.toContainEqual(expect.stringContaining('Ops note'))
    expect(await filters(page).allInnerTexts()).toEqual(['All 2', '🟢 2', '🔵 0', '🔴 0'])
    expectClean(page)
    await page.context().close()
  })

  it('keeps the reader where it was after posting', async () => {
    const page = await openReader('long')
    await page.setViewportSize(NARROW) // the panel stands under the long document
    await panel(page).getByRole('textbox', { name: 'Comment content' }).scrollIntoViewIfNeeded()
    const before = await page.evaluate(() => window.scrollY)
    expect(before).toBeGreaterThan(1000)
    await post(page, 'Ada', 'User', 'Down here')
    await expect.poll(() => comments(page).count()).toBe(1)
    expect(Math.abs((await page.evaluate(() => window.scrollY)) - before)).toBeLessThan(50)
    await page.context().close()
  })

  it('keeps blank comments from being sent', async () => {
    const page = await openReader('quiet')
    const p = panel(page)
    await p.getByRole('textbox', { name: 'Comment content' }).fill('    ')
    expect(await p.getByRole('button', { name: 'Post comment' }).isDisabled()).toBe(true)
    await p.getByRole('textbox', { name: 'Author' }).fill('Ada')
    await p.getByRole('textbox', { name: 'Author' }).press('Enter')
    await page.waitForTimeout(200)
    expect(((await (await fetch(`${server.base}/api/docs/quiet/comments`)).json()) as { count: number }).count).toBe(0)
    await page.context().close()
  })

  it('counts the bytes of a comment against the limit before the server would refuse', async () => {
    const page = await openReader('quiet')
    const p = panel(page)
    await p.getByRole('textbox', { name: 'Comment content' }).fill('  ' + 'é'.repeat(4096) + '  ') // 8192 bytes once trimmed
    expect(await p.getByText(/bytes/).innerText()).toBe('8192 / 8192 bytes')
    expect(await p.getByRole('button', { name: 'Post comment' }).isDisabled()).toBe(false)
    await p.getByRole('textbox', { name: 'Comment content' }).fill('x'.repeat(8193))
    expect(await p.getByText(/bytes/).innerText()).toBe('8193 / 8192 bytes — too long to post')
    expect(await p.getByRole('button', { name: 'Post comment' }).isDisabled()).toBe(true)
    await checkPage(page, 'feedback-too-long')
    await page.context().close()
  })

  it('shows the server refusing a comment and keeps the text', async () => {
    const page = await openReader('quiet')
    await post(page, 'A'.repeat(121), 'Developer', 'Kept text')
    const status = panel(page).getByRole('status')
    await expect.poll(() => status.innerText()).toMatch(/^storage: invalid comment: author exceeds 120 characters/)
    expect(await status.getAttribute('class')).toContain('text-red-400')
    expect(await panel(page).getByRole('textbox', { name: 'Comment content' }).inputValue()).toBe('Kept text')
    expect(await panel(page).getByRole('radio', { name: /Developer/ }).getAttribute('aria-checked')).toBe('true')
    await checkPage(page, 'feedback-refused')
    expectClean(page, ['400 POST /api/docs/quiet/comments'])
    await page.context().close()
  })

  it('confirms a post, keeps name and audience, and shows the new comment; the audience follows the tab', async () => {
    const page = await openReader('chatty')
    const p = panel(page)
    await page.getByRole('tab', { name: 'Operator' }).click()
    expect(await p.getByRole('radio', { name: /Operator/ }).getAttribute('aria-checked')).toBe('true')
    // Enough for the list to scroll; each waits for the one before, as a writer would.
    for (let i = 0; i < 8; i++) {
      await post(page, 'Grace', 'Operator', `Note ${i}`)
      await expect.poll(() => comments(page).count(), { timeout: 15_000 }).toBe(i + 1)
    }
    const status = p.getByRole('status')
    expect(await status.innerText()).toBe('Comment recorded')
    expect(await p.getByRole('textbox', { name: 'Author' }).inputValue()).toBe('Grace')
    expect(await p.getByRole('textbox', { name: 'Comment content' }).inputValue()).toBe('')
    // The newest one is in view inside the scrolled list, and marked.
    const list = p.getByRole('list', { name: 'Comments' })
    expect(await list.evaluate((ul) => ul.scrollHeight > ul.clientHeight)).toBe(true)
    const newest = comments(page).last()
    expect(await newest.innerText()).toContain('Note 7')
    await expect.poll(() => newest.evaluate((li) => {
      const list = li.closest('ul')!.getBoundingClientRect()
      const box = li.getBoundingClientRect()
      return box.top >= list.top - 1 && box.bottom <= list.bottom + 1
    })).toBe(true)
    // Where the filter hides the new one, it shows all again.
    await filters(page).nth(1).click() // users
    await post(page, 'Grace', 'Operator', 'After the filter')
    await expect.poll(() => filters(page).first().getAttribute('aria-pressed')).toBe('true')
    expectClean(page)
    await page.context().close()
  })

  it('reaches the form from anywhere in a long document', async () => {
    const page = await openReader('long')
    await page.setViewportSize(NARROW)
    await page.evaluate(() => window.scrollTo(0, 3000))
    await page.getByRole('button', { name: 'Leave feedback' }).click()
    await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe('Comment content')
    const box = await panel(page).getByRole('textbox', { name: 'Comment content' }).boundingBox()
    expect(box!.y).toBeGreaterThan(0)
    expect(box!.y + box!.height).toBeLessThan(844)
    // On wide screens the panel stays in view, its form too.
    await page.setViewportSize({ width: 1280, height: 800 })
    await page.evaluate(() => window.scrollTo(0, 2500))
    const wide = await panel(page).getByRole('button', { name: 'Post comment' }).boundingBox()
    expect(wide!.y + wide!.height).toBeLessThan(800)
    expect(await page.getByRole('button', { name: 'Leave feedback' }).isVisible()).toBe(false)
    await page.context().close()
  })

  it('shows the rate limit refusing a comment like any refusal', async () => {
    const limited = await startPellor({ samples: false, docs: { notes: '# Notes\n' }, env: { PELLOR_COMMENT_RATE: '1/h,burst=1' } })
    try {
      const page = await newPage(browser, limited)
      await page.goto('/docs/notes')
      await page.getByRole('heading', { name: 'Audience feedback' }).waitFor()
      await post(page, 'Ada', 'User', 'First')
      await expect.poll(() => comments(page).count()).toBe(1)
      await post(page, 'Ada', 'User', 'Second, too soon')
      const status = panel(page).getByRole('status')
      await expect.poll(() => status.innerText()).toBe('too many comments from this address; try again in 3600 s')
      expect(await status.getAttribute('class')).toContain('text-red-400')
      expect(await panel(page).getByRole('textbox', { name: 'Comment content' }).inputValue()).toBe('Second, too soon')
      expect(await comments(page).count()).toBe(1)
      await checkPage(page, 'feedback-rate-limited')
      await page.context().close()
    } finally {
      await limited.stop()
    }
  })
})
