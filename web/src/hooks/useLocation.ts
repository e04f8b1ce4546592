import { useMemo, useSyncExternalStore } from 'react'
import { addressKey, placeOf, watchAddress, type Place } from '../lib/routes'

// The browser's address as every page reads it: the route, the query, the fragment and the
// number of moves (lib/routes.ts), rendered anew whenever the address changes: a link followed,
// Back or Forward (each a new `visit`), or a page rewriting its own address.
//
//   const { route, query, fragment, visit } = useLocation()
export function useLocation(): Place {
  const key = useSyncExternalStore(watchAddress, addressKey)
  return useMemo(() => placeOf(key), [key])
}
