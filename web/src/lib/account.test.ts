// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { avatarMarkup, escapeHtml, initials } from './account'

describe('initials', () => {
  it.each([
    ['Ada Lovelace', 'AL'],
    ['ada', 'A'],
    ['ada.lovelace@example.com', 'AL'],
    ['grace_hopper-smith', 'GH'],
    ['  spaced   out  ', 'SO'],
    ['élodie ßmith', 'ÉS'],
    ['', '?'],
    ['@.-_', '?'],
  ])('%j → %j', (name, want) => {
    expect(initials(name)).toBe(want)
  })
})

describe('escapeHtml', () => {
  it('escapes the five characters that end text or attributes', () => {
    expect(escapeHtml(`<a href="x" title='y'>&amp;</a>`)).toBe('&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;amp;&lt;/a&gt;')
  })

  it('keeps a quote in an avatar address inside the attribute', () => {
    const markup = avatarMarkup({ avatar_url: 'https://x/a.png" onerror="alert(1)' }, 'Ada')
    const host = document.createElement('div')
    host.innerHTML = markup
    const img = host.querySelector('img')!
    expect(markup).toContain('&quot;')
    expect(img.getAttribute('src')).toBe('https://x/a.png" onerror="alert(1)')
    expect(img.hasAttribute('onerror')).toBe(false)
    expect(img.className).toBe('avatar')
  })
})

describe('mountAccountMenu', () => {
  // A fresh module each time: the server's settings are asked for once per page load.
  let mountAccountMenu: () => void
  beforeEach(async () => {
    document.body.innerHTML = '<div data-account-menu></div><p id="outside">x</p>'
    vi.resetModules()
    mountAccountMenu = (await import('./account')).mountAccountMenu
  })
  afterEach(() => vi.unstubAllGlobals())

  const settle = () => new Promise((r) => setTimeout(r, 0))
  const q = <T extends HTMLElement>(sel: string) => document.querySelector<T>(sel)!

  // The profile answers `status` and `body`; the settings say whether sign-in is configured.
  function answer(status: number, body: unknown, signIn = true) {
    const fetch = vi.fn<(url: string, init?: RequestInit) => Promise<Response>>((url) =>
      Promise.resolve(
        url === '/api/config' ? new Response(JSON.stringify({ sign_in: signIn })) : new Response(JSON.stringify(body), { status }),
      ),
    )
    vi.stubGlobal('fetch', fetch)
    return fetch
  }

  it('stays hidden without a signed-in user', async () => {
    const fetch = answer(401, { error: { code: 'unauthorized' } })
    mountAccountMenu()
    await settle()
    expect(fetch.mock.calls.map(([url]) => url)).toEqual(['/api/config', '/api/auth/profile'])
    const init = fetch.mock.calls[1][1]!
    expect([init.credentials, new Headers(init.headers).get('accept')]).toEqual(['same-origin', 'application/json'])
    expect(q('[data-account-menu]').classList.contains('account')).toBe(true)
    expect(q('.account-trigger').hidden).toBe(true)
  })

  it('asks for no profile when sign-in is not configured', async () => {
    const fetch = answer(200, { display_name: 'Ada' }, false)
    mountAccountMenu()
    await settle()
    expect(fetch.mock.calls.map(([url]) => url)).toEqual(['/api/config'])
    expect(q('.account-trigger').hidden).toBe(true)
  })

  it('stays hidden when the server cannot be reached', async () => {
    vi.stubGlobal('fetch', vi.fn(() => Promise.reject(new TypeError('Failed to fetch'))))
    mountAccountMenu()
    await settle()
    expect(q('.account-trigger').hidden).toBe(true)
  })

  it('shows the user and opens and closes the menu', async () => {
    answer(200, { display_name: '', email: 'ada@example.com', tenant_slug: 'acme', avatar_url: '', memberships: [] })
    mountAccountMenu()
    mountAccountMenu() // a second call leaves the mounted widget alone
    await settle()
    expect(document.querySelectorAll('.account-trigger')).toHaveLength(1)
    const trigger = q<HTMLButtonElement>('.account-trigger')
    const menu = q('.account-menu')
    expect(trigger.hidden).toBe(false)
    expect(q('.account-name').textContent).toBe('ada@example.com')
    expect(q('.avatar-empty').textContent).toBe('AE')
    expect(q('.account-tenant').textContent).toBe('acme')
    expect(q('.account-tenant').hidden).toBe(false)
    expect(q('.account-note').hidden).toBe(true)
    expect(menu.getAttribute('role')).toBe('menu')
    expect(q('.account-profile').getAttribute('href')).toBe('/profile')
    expect(q<HTMLFormElement>('form').getAttribute('action')).toBe('/auth/logout')

    trigger.click()
    expect(menu.hidden).toBe(false)
    expect(trigger.getAttribute('aria-expanded')).toBe('true')
    trigger.click()
    expect(menu.hidden).toBe(true)
    expect(trigger.getAttribute('aria-expanded')).toBe('false')

    trigger.click()
    q('#outside').click()
    expect(menu.hidden).toBe(true)

    trigger.click()
    q('#outside').focus()
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    expect(menu.hidden).toBe(true)
    expect(document.activeElement).toBe(trigger)
  })

  it('shows an avatar image, the display name as plain text and the note for members', async () => {
    answer(200, { display_name: '<b>Ada</b>', email: 'a@x', avatar_url: 'https://x/a.png', memberships: [{ tenant: 't' }] })
    mountAccountMenu()
    await settle()
    expect(q('.account-name').textContent).toBe('<b>Ada</b>')
    expect(q('.account-name').querySelector('b')).toBeNull()
    expect(q('img.avatar').getAttribute('src')).toBe('https://x/a.png')
    expect(q('.account-tenant').hidden).toBe(true)
    expect(q('.account-note').hidden).toBe(false)
  })
})
