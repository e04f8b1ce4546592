// @vitest-environment jsdom
import { act, type DependencyList } from 'react'
import { createRoot, type Root } from 'react-dom/client'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { useLoad, type Load, type LoadOptions } from './useLoad'

// React's act() waits for the updates a test causes.
;(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true

// A load that the test answers by hand, one request at a time.
function requests() {
  const sent: { key: string; signal: AbortSignal; answer: (v: string) => void; fail: (e: Error) => void }[] = []
  const load = (key: string) => (signal: AbortSignal) =>
    new Promise<string>((answer, fail) => {
      sent.push({ key, signal, answer, fail })
    })
  return { sent, load }
}

// Renders a component that calls useLoad with `key`; every render's result is kept.
function mount(load: (key: string) => (signal: AbortSignal) => Promise<string>, options?: LoadOptions) {
  const seen: Load<string>[] = []
  let root: Root
  function Probe({ k }: { k: string }) {
    const deps: DependencyList = [k]
    // eslint-disable-next-line react-hooks/exhaustive-deps
    const result = useLoad(load(k), deps, options)
    seen.push(result)
    return null
  }
  const host = document.createElement('div')
  act(() => {
    root = createRoot(host)
    root.render(<Probe k="a" />)
  })
  return {
    seen,
    last: () => seen[seen.length - 1],
    show: (k: string) => act(() => root.render(<Probe k={k} />)),
    unmount: () => act(() => root.unmount()),
  }
}

const settle = (fn: () => void) =>
  act(async () => {
    fn()
    await Promise.resolve()
  })

describe('useLoad', () => {
  afterEach(() => vi.useRealTimers())

  it('lands only the latest load: an overtaken answer is dropped and its request aborted', async () => {
    const { sent, load } = requests()
    const page = mount(load)
    page.show('b')
    expect(sent.map((s) => [s.key, s.signal.aborted])).toEqual([
      ['a', true],
      ['b', false],
    ])
    expect(page.last()).toMatchObject({ loading: true, data: undefined })
    await settle(() => sent[1].answer('B'))
    await settle(() => sent[0].answer('A'))
    expect(page.last()).toMatchObject({ loading: false, data: 'B', error: null })
  })

  it('drops what answers after the page went away', async () => {
    const { sent, load } = requests()
    const page = mount(load)
    const renders = page.seen.length
    page.unmount()
    expect(sent[0].signal.aborted).toBe(true)
    await settle(() => sent[0].answer('A'))
    expect(page.seen).toHaveLength(renders)
  })

  it('is loading from the very render whose inputs changed, keeping the last answer', async () => {
    const { sent, load } = requests()
    const page = mount(load)
    await settle(() => sent[0].answer('A'))
    const before = page.seen.length
    page.show('b')
    expect(page.seen[before]).toMatchObject({ loading: true, data: 'A' })
  })

  it('reloads on demand: keeps the answer meanwhile, settles with the failure, then recovers', async () => {
    const { sent, load } = requests()
    const page = mount(load)
    await settle(() => sent[0].answer('A'))

    let outcome: Promise<Error | null> = Promise.resolve(null)
    act(() => {
      outcome = page.last().reload()
    })
    expect(page.last()).toMatchObject({ loading: true, data: 'A', error: null })
    await settle(() => sent[1].fail(new Error('503 Service Unavailable')))
    expect((await outcome)?.message).toBe('503 Service Unavailable')
    expect(page.last()).toMatchObject({ loading: false, data: 'A', error: { message: '503 Service Unavailable' } })

    act(() => void page.last().reload())
    await settle(() => sent[2].answer('A2'))
    expect(page.last()).toMatchObject({ loading: false, data: 'A2', error: null })

    act(() => page.last().set((d) => d + '+'))
    expect(page.last().data).toBe('A2+')
  })

  it('settles an overtaken reload with null', async () => {
    const { sent, load } = requests()
    const page = mount(load)
    let first: Promise<Error | null> = Promise.resolve(null)
    act(() => {
      first = page.last().reload()
    })
    act(() => void page.last().reload())
    await settle(() => sent[1].fail(new Error('late')))
    expect(await first).toBeNull()
    await settle(() => sent[2].answer('A'))
    expect(page.last()).toMatchObject({ data: 'A', error: null })
  })

  describe('with a delay', () => {
    beforeEach(() => vi.useFakeTimers())

    it('loads once for changes in quick succession, for the last', async () => {
      const { sent, load } = requests()
      const page = mount(load, { delay: 250 })
      page.show('ab')
      page.show('abc')
      expect(sent).toHaveLength(0)
      expect(page.last().loading).toBe(true)
      await act(() => vi.advanceTimersByTimeAsync(250))
      expect(sent.map((s) => s.key)).toEqual(['abc'])
      await settle(() => sent[0].answer('found'))
      expect(page.last()).toMatchObject({ loading: false, data: 'found' })
    })
  })
})
