import { useCallback, useEffect, useRef, useState } from 'react'
import { buildVisual, decorateHeadings, snapshotVisual, visualMarkdown, type VisualModel } from '../../lib/visual'

// The visual area: built from the Markdown whenever the Markdown did not come from it, and
// converted back (lib/visual.ts) after every change, which `sync` hands to `onChange`.
export function useVisualArea(content: string, active: boolean, onChange: (markdown: string) => void) {
  const area = useRef<HTMLDivElement>(null)
  const model = useRef<VisualModel | null>(null)
  // The Markdown the area was last built from or converted to; null forces a rebuild.
  const synced = useRef<string | null>(null)
  const [rebuilds, setRebuilds] = useState(0)

  useEffect(() => {
    const el = area.current
    if (!active || !el || content === synced.current) return
    const built = buildVisual(content)
    el.replaceChildren(built.fragment)
    snapshotVisual(el, built.model)
    model.current = built.model
    synced.current = content
  }, [active, content, rebuilds])

  useEffect(() => {
    // New lines are paragraphs, as Markdown writes them.
    if (active) document.execCommand('defaultParagraphSeparator', false, 'p')
  }, [active])

  const sync = useCallback(() => {
    const el = area.current
    if (!el || !model.current) return
    decorateHeadings(el)
    const md = visualMarkdown(el, model.current)
    synced.current = md
    onChange(md)
  }, [onChange])

  const rebuild = useCallback(() => {
    synced.current = null
    setRebuilds((n) => n + 1)
  }, [])

  return { area, sync, rebuild }
}
