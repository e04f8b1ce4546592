// The frame every page shares: header, paths without a page, the account widget.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Browser } from 'playwright-core'
import { checkPage, launchBrowser, newPage, startFakeIdentity, startPellor, startPellorWithSignIn, type FakeIdentity, type Pellor, expectClean } from './harness'

let browser: Browser
beforeAll(async () => {
  browser = await launchBrowser()
})
afterAll(async () => {
  await browser?.close()
})

describe('without sign-in', () => {
  let server: Pellor
  beforeAll(async () => {
    server = await startPellor()
  })
  afterAll(async () => {
    await server?.stop()
  })

  it('serves the entry page with its description and titles each page', async () => {
    const page = await newPage(browser, server)
    await page.goto('/')
    await expect.poll(() => page.title()).toBe('Documentation · pellor')
    expect(await page.getAttribute('html', 'class')).toBe('dark') // the system's preference here
    await page.goto('/docs/getting-started')
    await expect.poll(() => page.title()).toBe('Getting started with pellor · pellor')
    await page.goto('/docs/getting-started/edit')
    await expect.poll(() => page.title()).toBe('Edit Getting started with pellor · pellor')
    await page.goto('/nowhere')
    await expect.poll(() => page.title()).toBe('Not found · pellor')
    await page.goto('/')
    expect(await page.getAttribute('meta[name=description]', 'content')).toBe(
      'pellor — segmented documentation and audience feedback for users, operators and developers',
    )
    expectClean(page)
    await page.context().close()
  })

  it('delivers the built client from the executable with its cache rules', async () => {
    const entry = await fetch(server.base + '/docs/getting-started/edit')
    expect(entry.status).toBe(200)
    expect(entry.headers.get('cache-control')).toBe('no-store')
    const html = await entry.text()
    const assets = [...html.matchAll(/(?:src|href)="(\/assets\/[^"]+)"/g)].map((m) => m[1])
    expect(assets.filter((a) => a.endsWith('.js'))).toHaveLength(1)
    expect(assets.filter((a) => a.endsWith('.css'))).toHaveLength(1)
    for (const asset of assets) {
      const res = await fetch(server.base + asset)
      expect(res.status, asset).toBe(200)
      expect(res.headers.get('cache-control'), asset).toBe('public, max-age=31536000, immutable')
      expect(res.headers.get('content-type'), asset).toMatch(asset.endsWith('.js') ? /javascript/ : /^text\/css/)
    }
    const missing = await fetch(server.base + '/assets/index-missing.js')
    expect([missing.status, missing.headers.get('cache-control')]).toEqual([200, 'no-store'])
  })

  it.each(['/docs/', '/profile', '/somewhere/else'])('shows "Nothing here." for %s and leads back to the index', async (path) => {
    const page = await newPage(browser, server)
    await page.goto(path)
    const main = page.locator('main')
    await expect.poll(() => main.innerText()).toBe('Nothing here. Return to the documentation index.')
    if (path === '/profile') await checkPage(page, 'not-found')
    // The account widget stays hidden: the profile call answers 401 without sign-in.
    await expect.poll(() => page.locator('[data-account-menu]').getAttribute('data-mounted')).toBe('true')
    expect(await page.locator('.account-trigger').isVisible()).toBe(false)
    await page.getByRole('link', { name: 'Return to the documentation index' }).click()
    await expect.poll(() => new URL(page.url()).pathname).toBe('/')
    expectClean(page)
    await page.context().close()
  })
})

describe('signed in through the identity service', () => {
  let idp: FakeIdentity
  let server: Pellor
  beforeAll(async () => {
    idp = await startFakeIdentity()
    server = await startPellorWithSignIn(idp)
  })
  afterAll(async () => {
    await server?.stop()
    await idp?.stop()
  })

  it('shows the account widget with the profile, opens its menu and signs out', async () => {
    const page = await newPage(browser, server)
    await page.goto('/') // through /auth/login, the identity service and /auth/callback
    await expect.poll(() => new URL(page.url()).pathname).toBe('/')
    const trigger = page.locator('.account-trigger')
    await trigger.waitFor({ state: 'visible' })
    expect(await page.locator('.account-name').innerText()).toBe('Bench')
    expect(await page.locator('.avatar-empty').innerText()).toBe('B')

    await trigger.click()
    const menu = page.getByRole('menu')
    await menu.waitFor({ state: 'visible' })
    expect(await trigger.getAttribute('aria-expanded')).toBe('true')
    expect(await page.locator('.account-email').innerText()).toBe('bench@example.test')
    expect(await page.locator('.account-tenant').innerText()).toBe('bench')
    expect(await page.locator('.account-note').isVisible()).toBe(false) // no memberships
    await checkPage(page, 'account-menu')
    await page.keyboard.press('Escape')
    await menu.waitFor({ state: 'hidden' })
    expect(await page.evaluate(() => document.activeElement?.className)).toBe('account-trigger')

    await trigger.click()
    await page.getByRole('menuitem', { name: 'Log out' }).click()
    await expect.poll(() => server.lines.some((l) => l.includes('"method":"POST","path":"/auth/logout"'))).toBe(true)
    expectClean(page)
    await page.context().close()
  })
})
