import { useEffect, useState, type RefObject } from 'react'
import { HEADING_PREFIX } from '../../lib/document'

// Below the sticky header (and the outline bar on narrow screens).
const LINE = 140

// The fragment of the section heading the reader has scrolled to: the last one whose top has
// passed the line under the sticky bars, else the first.
export function useSectionInView(article: RefObject<HTMLElement | null>, html: string): string | null {
  const [current, setCurrent] = useState<string | null>(null)
  useEffect(() => {
    let frame = 0
    const measure = () => {
      frame = 0
      const headings = Array.from(article.current?.querySelectorAll<HTMLElement>(`h2[id^="${HEADING_PREFIX}"]`) ?? [])
      let found: HTMLElement | null = headings[0] ?? null
      for (const h of headings) {
        if (h.getBoundingClientRect().top <= LINE) found = h
        else break
      }
      setCurrent(found ? found.id.slice(HEADING_PREFIX.length) : null)
    }
    const onScroll = () => {
      if (frame === 0) frame = requestAnimationFrame(measure)
    }
    measure()
    window.addEventListener('scroll', onScroll, { passive: true })
    window.addEventListener('resize', onScroll)
    return () => {
      cancelAnimationFrame(frame)
      window.removeEventListener('scroll', onScroll)
      window.removeEventListener('resize', onScroll)
    }
  }, [article, html])
  return current
}
