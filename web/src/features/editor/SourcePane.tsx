import { useEffect, useMemo, useRef, type RefObject } from 'react'
import { focusableScrollers, renderMarkdown } from '../../lib/markdown'

interface Props {
  content: string
  source: RefObject<HTMLTextAreaElement | null>
  onChange: (markdown: string) => void
}

// The source mode: the Markdown typed directly, beside a live preview.
export function SourcePane({ content, source, onChange }: Props) {
  const preview = useMemo(() => renderMarkdown(content), [content])
  const pane = useRef<HTMLDivElement>(null)
  useEffect(() => focusableScrollers(pane.current), [preview])
  return (
    <div className="grid border-t border-ink-700 md:grid-cols-2">
      <textarea
        ref={source}
        value={content}
        onChange={(e) => onChange(e.target.value)}
        spellCheck={false}
        aria-label="Markdown source"
        className="min-h-[28rem] resize-y border-b border-ink-700 bg-ink-900 px-5 py-5 font-mono text-[13px] leading-relaxed text-ink-100 focus:outline-none md:border-r md:border-b-0"
      />
      <div className="min-w-0 px-5 py-5 sm:px-6">
        <p className="mb-3 text-xs font-semibold tracking-wider text-ink-300 uppercase">Live preview</p>
        <div ref={pane} className="md-body" dangerouslySetInnerHTML={{ __html: preview }} />
      </div>
    </div>
  )
}
