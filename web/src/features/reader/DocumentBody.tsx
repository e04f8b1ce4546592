import { useEffect, useRef, type MouseEvent, type RefObject } from 'react'
import { copyText } from '../../lib/clipboard'
import { highlightCode } from '../../lib/highlight'
import { resolveDocLink } from '../../lib/markdown'
import { hashFragment, isPlainClick, navigate, readerPath } from '../../lib/routes'
import type { RoleKey } from '../../lib/roles'

interface Props {
  html: string
  slug: string
  audience: RoleKey
  article: RefObject<HTMLElement | null>
  // A link to a section of this document ("#install").
  onFragment: (fragment: string) => void
}

const COPIED_MS = 1500

// The rendered view of one audience. Links to other documents open in the page (at their
// section when they name one), links to sections of this one scroll there, code blocks get
// their highlighting and their copy buttons work.
export function DocumentBody({ html, slug, audience, article, onFragment }: Props) {
  const timers = useRef<ReturnType<typeof setTimeout>[]>([])
  useEffect(() => () => timers.current.forEach(clearTimeout), [])
  useEffect(() => {
    void highlightCode(article.current)
  }, [html, article])

  const copy = async (button: HTMLButtonElement) => {
    const code = button.parentElement?.querySelector('pre')?.textContent ?? ''
    const ok = await copyText(code)
    button.textContent = ok ? 'Copied' : 'Press Ctrl+C'
    button.setAttribute('aria-label', ok ? 'Code copied' : 'Copying is not possible here')
    timers.current.push(
      setTimeout(() => {
        button.textContent = 'Copy'
        button.setAttribute('aria-label', 'Copy code')
      }, COPIED_MS),
    )
  }

  const click = (e: MouseEvent) => {
    if (e.defaultPrevented) return
    const target = e.target as Element
    const button = target.closest<HTMLButtonElement>('button.copy-code')
    if (button) return void copy(button)
    const link = target.closest('a')
    const href = link?.getAttribute('href')
    if (!link || !href || !isPlainClick(e)) return
    if (href.startsWith('#')) {
      e.preventDefault()
      return onFragment(hashFragment(href) ?? '')
    }
    const other = resolveDocLink(href, slug)
    if (other) {
      e.preventDefault()
      const hash = new URL(href, 'https://pellor.invalid/').hash
      navigate(readerPath(other) + hash)
    }
  }

  return (
    <div id="audience-view" role="tabpanel" aria-labelledby={`audience-tab-${audience}`}>
      <article
        ref={article}
        onClick={click}
        className="md-body reader-body rounded-xl border border-ink-700 bg-ink-850 px-4 py-6 sm:px-8 sm:py-7"
        dangerouslySetInnerHTML={{ __html: html }}
      />
    </div>
  )
}
