import { useCallback, useEffect, useRef, useState } from 'react'

// A short message that clears itself: show(text, ms) shows `text` for `ms` milliseconds, or
// until replaced when no time is given; each show replaces the one before, and its time.
//
//   const [copied, show] = useFlash()
//   show('Link copied', 2000)
export function useFlash(): [string, (text: string, ms?: number) => void] {
  const [text, setText] = useState('')
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined)
  useEffect(() => () => clearTimeout(timer.current), [])
  const show = useCallback((next: string, ms?: number) => {
    clearTimeout(timer.current)
    setText(next)
    if (ms !== undefined) timer.current = setTimeout(() => setText(''), ms)
  }, [])
  return [text, show]
}
