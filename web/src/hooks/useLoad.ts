import { useCallback, useEffect, useRef, useState, type DependencyList } from 'react'

// How every page loads its data. `load` runs when the page opens and whenever one of `deps`
// changes (a dependency list as useEffect takes), and again on reload(). Only the latest load
// lands: the answer of a load overtaken by a newer one, or by the page going away, is dropped,
// and its request is aborted through the signal `load` is given.
//
//   const docs = useLoad((signal) => api.listDocsDetailed(signal), [])
//   if (docs.loading && docs.data === undefined) return <Busy>Loading…</Busy>
//   if (docs.error) return <p>{describeError(docs.error)}</p>

export interface Load<T> {
  // The answer of the latest load that succeeded; kept while a newer load runs or after it failed.
  data: T | undefined
  // The failure of the latest load once it has ended; null while a load runs and after a success.
  error: Error | null
  // A load has started (deps changed, or reload()) whose outcome has not landed yet.
  loading: boolean
  // Loads again. Settles when this load has ended: with its failure, or null after a success
  // or when it was overtaken. Never rejects.
  reload: () => Promise<Error | null>
  // Changes the landed answer in place, after the page's own changes (a comment posted).
  set: (update: (data: T) => T) => void
}

export interface LoadOptions {
  // Milliseconds to wait before loading, so that changes in quick succession (keys typed)
  // load only once, for the last.
  delay?: number
}

interface Landed<T> {
  deps: DependencyList | null // what the outcome was loaded for
  data: T | undefined
  error: Error | null
  reloading: boolean
}

const sameDeps = (a: DependencyList | null, b: DependencyList) => a !== null && a.length === b.length && a.every((v, i) => Object.is(v, b[i]))

export function useLoad<T>(load: (signal: AbortSignal) => Promise<T>, deps: DependencyList, { delay = 0 }: LoadOptions = {}): Load<T> {
  const [landed, setLanded] = useState<Landed<T>>({ deps: null, data: undefined, error: null, reloading: false })
  const latest = useRef({ load, deps })
  // The load whose outcome may land; any other has been overtaken.
  const current = useRef<AbortController | null>(null)

  useEffect(() => {
    latest.current = { load, deps }
  })

  const start = useCallback((run: (signal: AbortSignal) => Promise<T>, runDeps: DependencyList, wait: number): Promise<Error | null> => {
    current.current?.abort()
    const controller = new AbortController()
    current.current = controller
    const mine = () => current.current === controller
    return new Promise((resolve) => {
      const go = () => {
        if (!mine()) return resolve(null)
        run(controller.signal).then(
          (data) => {
            if (mine()) setLanded({ deps: runDeps, data, error: null, reloading: false })
            resolve(null)
          },
          (err: unknown) => {
            if (!mine()) return resolve(null)
            const error = err instanceof Error ? err : new Error(String(err))
            setLanded((l) => ({ deps: runDeps, data: l.data, error, reloading: false }))
            resolve(error)
          },
        )
      }
      if (wait <= 0) return go()
      const timer = setTimeout(go, wait)
      controller.signal.addEventListener('abort', () => {
        clearTimeout(timer)
        resolve(null)
      })
    })
  }, [])

  useEffect(() => {
    void start(load, deps, delay)
    return () => {
      current.current?.abort()
      current.current = null
    }
    // The dependency list is the caller's; ESLint checks it at each call of useLoad.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, deps)

  const reload = useCallback(() => {
    setLanded((l) => ({ ...l, reloading: true }))
    return start(latest.current.load, latest.current.deps, 0)
  }, [start])

  const set = useCallback((update: (data: T) => T) => {
    setLanded((l) => (l.data === undefined ? l : { ...l, data: update(l.data) }))
  }, [])

  // Inputs other than those of the landed outcome: their load has started with this render.
  const stale = !sameDeps(landed.deps, deps)
  const loading = stale || landed.reloading
  return { data: landed.data, error: loading ? null : landed.error, loading, reload, set }
}
