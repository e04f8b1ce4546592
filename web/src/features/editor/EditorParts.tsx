import type { RefObject } from 'react'
import type { EditorMode } from '../../lib/editorTools'
import type { useChipMenu } from './useChipMenu'

// The document's title, edited in place (borderless until focused), and where it is stored.
export function TitleField({ slug, title, onTitle }: { slug: string; title: string; onTitle: (title: string) => void }) {
  return (
    <div className="p-4 pb-3">
      <input
        value={title}
        onChange={(e) => onTitle(e.target.value)}
        placeholder="Document title"
        aria-label="Document title"
        className="-ml-2 w-full rounded-md border border-transparent bg-transparent px-2 py-1 text-xl font-semibold text-ink-50 placeholder:text-ink-400 hover:border-ink-700 focus:border-sky-500 focus:outline-none"
      />
      <p className="mt-0.5 truncate font-mono text-xs text-ink-300" title={`data/docs/${slug}.md`}>
        data/docs/{slug}.md
      </p>
    </div>
  )
}

interface VisualProps {
  empty: boolean
  area: RefObject<HTMLDivElement | null>
  onInput: () => void
  chips: Pick<ReturnType<typeof useChipMenu>, 'onClick' | 'onKeyDown'>
  onFocus: () => void
  onBlur: () => void
}

// The visual mode: the rendered document, edited in place; its content is written outside
// React (useVisualArea), so nothing here renders children into it.
export function VisualPane({ empty, area, onInput, chips, onFocus, onBlur }: VisualProps) {
  return (
    <div className="relative border-t border-ink-700">
      {empty && (
        <span className="pointer-events-none absolute top-6 left-5 text-[15px] text-ink-400 sm:left-8" aria-hidden="true">
          Start writing your documentation…
        </span>
      )}
      <div
        ref={area}
        contentEditable
        suppressContentEditableWarning
        spellCheck
        role="textbox"
        aria-multiline
        aria-label="Visual markdown editor"
        aria-placeholder="Start writing your documentation…"
        className="md-body md-editing min-h-[28rem] px-5 py-6 focus:outline-none sm:px-8"
        onInput={onInput}
        onClick={chips.onClick}
        onKeyDown={chips.onKeyDown}
        onFocus={onFocus}
        onBlur={onBlur}
      />
    </div>
  )
}

// Under the editing area: the mode being edited in (while the visual area has the focus, or
// after a switch), the counters and the save key.
export function EditorFooter({ indicator, words, chars, lines }: { indicator: EditorMode | null; words: number; chars: number; lines: number }) {
  return (
    <footer className="flex flex-wrap items-center gap-x-4 gap-y-1 rounded-b-xl border-t border-ink-700 bg-ink-800 px-4 py-2 text-xs">
      {indicator && <span className="hidden text-ink-300 md:inline">mode: {indicator}</span>}
      <span className="ml-auto flex gap-3 font-mono text-ink-300">
        <span>{words} words</span>
        <span>{chars} chars</span>
        <span>{lines} lines</span>
      </span>
      <span className="hidden text-ink-300 md:inline">Ctrl+S to save</span>
    </footer>
  )
}
