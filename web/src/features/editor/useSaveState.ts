import { useCallback, useState } from 'react'
import { useFlash } from '../../hooks/useFlash'
import { ApiError } from '../../lib/api'

const SAVED_MS = 2600

// What the bar says about saving, and the save itself: "Saving…", "Saved <time>" for a while,
// or "Save failed: …" until the next try. A save refused because the document changed since
// it was opened fetches the stored text (`onConflict`), which the conflict panel shows.
export function useSaveState(onConflict?: () => Promise<string>) {
  const [status, show] = useFlash()
  const [failed, setFailed] = useState(false)
  const [conflict, setConflict] = useState(false)
  const [stored, setStored] = useState<string | null>(null)

  // A message for `ms` milliseconds (a success, a hint).
  const flash = useCallback(
    (message: string, ms: number) => {
      show(message, ms)
      setFailed(false)
    },
    [show],
  )

  // Runs `attempt`; true when it succeeded.
  const run = useCallback(
    async (attempt: () => Promise<void>): Promise<boolean> => {
      show('Saving…')
      setFailed(false)
      try {
        await attempt()
        setStored(null)
        setConflict(false)
        flash(`Saved ${new Date().toLocaleTimeString()}`, SAVED_MS)
        return true
      } catch (err) {
        const refused = err instanceof ApiError && err.code === 'conflict'
        show(`Save failed: ${(err as Error).message}`)
        setFailed(true)
        setConflict(refused)
        if (refused && onConflict) onConflict().then(setStored, () => setStored(null))
        return false
      }
    },
    [show, flash, onConflict],
  )

  // The user keeps their text: the next save goes over the stored version.
  const kept = useCallback(() => {
    setStored(null)
    setFailed(false)
    setConflict(false)
    show('Your text is kept: Save stores it over the other version.')
  }, [show])

  return { status, failed, conflict, stored, flash, run, kept }
}
