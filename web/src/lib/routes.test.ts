// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest'
import { editorPath, navigate, onNavigate, parseRoute, readerPath } from './routes'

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

describe('navigate', () => {
  afterEach(() => window.history.replaceState(null, '', '/'))

  it('adds one history entry, tells the listeners and scrolls to the top', () => {
    const heard = vi.fn()
    const scroll = vi.spyOn(window, 'scrollTo').mockImplementation(() => {})
    const stop = onNavigate(heard)
    const before = window.history.length
    navigate('/docs/guide')
    expect(window.location.pathname).toBe('/docs/guide')
    expect(window.history.length).toBe(before + 1)
    expect(heard).toHaveBeenCalledTimes(1)
    expect(scroll).toHaveBeenCalledWith(0, 0)

    navigate('/docs/guide') // already there: nothing happens
    expect(window.history.length).toBe(before + 1)
    expect(heard).toHaveBeenCalledTimes(1)

    stop()
    navigate('/')
    expect(heard).toHaveBeenCalledTimes(1)
  })
})
