// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest'
import { addressKey, audienceOf, editorPath, followLink, guardLeaving, hashFragment, navigate, parseRoute, placeOf, pushAddress, readerPath, replaceAddress, watchAddress } from './routes'

describe('parseRoute', () => {
  it.each([
    ['/', { name: 'index', section: 'index' }],
    ['', { name: 'index', section: 'index' }],
    ['///', { name: 'index', section: 'index' }],
    ['/docs/', { name: 'notfound', section: 'notfound' }],
    ['/docs', { name: 'notfound', section: 'notfound' }],
    ['/profile', { name: 'notfound', section: 'notfound' }],
    ['/other/guide', { name: 'notfound', section: 'notfound' }],
    ['/docs/guide', { name: 'view', slug: 'guide', section: 'view' }],
    ['/docs/my%20doc', { name: 'view', slug: 'my doc', section: 'view' }],
    ['/docs/guide/edit', { name: 'edit', slug: 'guide', section: 'edit' }],
    ['/docs/guide/edit/', { name: 'edit', slug: 'guide', section: 'edit' }],
    ['//docs//guide//edit', { name: 'edit', slug: 'guide', section: 'edit' }],
    ['/docs/guide/history', { name: 'view', slug: 'guide', section: 'view' }],
    ['/docs/guide/edit/more', { name: 'edit', slug: 'guide', section: 'edit' }],
    ['/docs/%E0%A4%A', { name: 'notfound', section: 'notfound' }],
  ])('%j', (path, want) => {
    expect(parseRoute(path)).toEqual(want)
  })

  it.each(['guide', 'my doc', 'a/b', 'ü?#'])('reads back the slug of the reader and editor paths of %j', (slug) => {
    expect(parseRoute(readerPath(slug))).toMatchObject({ name: 'view', slug })
    expect(parseRoute(editorPath(slug))).toMatchObject({ name: 'edit', slug })
  })
})

describe('hashFragment', () => {
  it.each([
    ['', null],
    ['#', null],
    ['#install', 'install'],
    ['#a%20b', 'a b'],
    ['#%E0%A4%A', '%E0%A4%A'], // malformed: as written
  ])('%j → %j', (hash, want) => {
    expect(hashFragment(hash)).toBe(want)
  })
})

describe('audience addresses', () => {
  it.each([
    ['', 'user'],
    ['?audience=operator', 'operator'],
    ['?audience=%20Developer%20', 'developer'],
    ['?audience=admin', 'user'], // unknown: the default view
    ['?audience=', 'user'],
    ['?x=1&audience=operator&audience=developer', 'operator'], // the first value decides
  ])('%j asks for %s', (search, want) => {
    expect(audienceOf(search)).toBe(want)
  })

  it.each([
    ['user', '/docs/guide'], // the default view has no query
    ['operator', '/docs/guide?audience=operator'],
    ['developer', '/docs/guide?audience=developer'],
    ['admin', '/docs/guide'],
    [undefined, '/docs/guide'],
  ])('the %s view of guide is at %s', (audience, want) => {
    expect(readerPath('guide', audience)).toBe(want)
    expect(parseRoute(new URL(want, 'http://x').pathname)).toMatchObject({ name: 'view', slug: 'guide' })
  })
})

describe('navigate', () => {
  afterEach(() => window.history.replaceState(null, '', '/'))

  it('adds one history entry, tells the watchers of a new visit and scrolls to the top', () => {
    const heard = vi.fn(() => placeOf(addressKey()).visit)
    const scroll = vi.spyOn(window, 'scrollTo').mockImplementation(() => {})
    const stop = watchAddress(heard)
    const before = window.history.length
    const visit = placeOf(addressKey()).visit
    navigate('/docs/guide')
    expect(window.location.pathname).toBe('/docs/guide')
    expect(window.history.length).toBe(before + 1)
    expect(heard).toHaveBeenCalledTimes(1)
    expect(heard).toHaveLastReturnedWith(visit + 1)
    expect(scroll).toHaveBeenCalledWith(0, 0)

    navigate('/docs/guide') // already there: nothing happens
    expect(window.history.length).toBe(before + 1)
    expect(heard).toHaveBeenCalledTimes(1)

    stop()
    navigate('/')
    expect(heard).toHaveBeenCalledTimes(1)
  })

  it('tells the watchers when a page rewrites its address, without a new visit', () => {
    const heard = vi.fn(() => placeOf(addressKey()))
    const stop = watchAddress(heard)
    const visit = placeOf(addressKey()).visit
    replaceAddress('/?q=deploy')
    pushAddress('/docs/guide?audience=operator#install')
    pushAddress('/docs/guide?audience=operator#install') // already there
    stop()
    expect(heard.mock.results.map((r) => r.value as ReturnType<typeof placeOf>)).toMatchObject([
      { route: { name: 'index' }, visit },
      { route: { name: 'view', slug: 'guide' }, fragment: 'install', visit },
    ])
    expect(heard.mock.results[1].value).toHaveProperty('query', new URLSearchParams('audience=operator'))
  })

  it('asks before Back leaves unsaved work, and puts the address back when refused', () => {
    vi.spyOn(window, 'scrollTo').mockImplementation(() => {})
    const heard = vi.fn()
    const stop = watchAddress(heard)
    navigate('/docs/guide/edit')
    const release = guardLeaving(() => true)
    const ask = vi.spyOn(window, 'confirm').mockReturnValue(false)
    const visit = placeOf(addressKey()).visit
    window.history.replaceState(null, '', '/docs/guide') // where Back went
    window.dispatchEvent(new PopStateEvent('popstate'))
    expect(ask).toHaveBeenCalledTimes(1)
    expect(window.location.pathname).toBe('/docs/guide/edit')
    expect(placeOf(addressKey()).visit).toBe(visit)

    ask.mockReturnValue(true)
    window.history.replaceState(null, '', '/docs/guide')
    window.dispatchEvent(new PopStateEvent('popstate'))
    expect(placeOf(addressKey())).toMatchObject({ route: { name: 'view', slug: 'guide' }, visit: visit + 1 })
    expect(heard).toHaveBeenCalledTimes(2) // the navigate and the Back that was let through
    release()
    stop()
  })

  it('follows plain left clicks on links in the page and leaves the others to the browser', () => {
    vi.spyOn(window, 'scrollTo').mockImplementation(() => {})
    const click = (extra: object) => ({ button: 0, metaKey: false, ctrlKey: false, shiftKey: false, altKey: false, preventDefault: vi.fn(), ...extra })
    const ctrl = click({ ctrlKey: true })
    followLink(ctrl, '/docs/other')
    expect(ctrl.preventDefault).not.toHaveBeenCalled()
    expect(window.location.pathname).toBe('/')
    const plain = click({})
    followLink(plain, '/docs/other?audience=developer', { section: 2 })
    expect(plain.preventDefault).toHaveBeenCalled()
    expect(window.location.pathname + window.location.search).toBe('/docs/other?audience=developer')
    expect(window.history.state).toEqual({ section: 2 })
  })

  it('tells a query apart and carries the state; replaceAddress adds no entry', () => {
    vi.spyOn(window, 'scrollTo').mockImplementation(() => {})
    navigate('/docs/guide')
    const before = window.history.length
    navigate('/docs/guide?audience=operator', { section: 3 })
    expect(window.history.length).toBe(before + 1)
    expect(window.history.state).toEqual({ section: 3 })
    replaceAddress('/docs/guide?audience=developer')
    expect(window.location.search).toBe('?audience=developer')
    expect(window.history.length).toBe(before + 1)
    expect(window.history.state).toEqual({ section: 3 })
  })
})
