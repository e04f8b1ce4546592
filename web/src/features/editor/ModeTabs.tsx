import { SOURCE, VISUAL, type EditorMode } from '../../lib/editorTools'

const MODES: [EditorMode, string][] = [
  [VISUAL, 'Visual Edit (WYSIWYG)'],
  [SOURCE, 'Source Code (Markdown)'],
]

// The choice between the visual area and the Markdown source, as two tabs side by side.
export function ModeTabs({ mode, onMode }: { mode: EditorMode; onMode: (mode: EditorMode) => void }) {
  return (
    <div role="tablist" aria-label="Editor mode" className="flex w-full rounded-lg border border-ink-700 bg-ink-900 p-0.5 sm:w-auto">
      {MODES.map(([value, label]) => (
        <button
          key={value}
          type="button"
          role="tab"
          aria-selected={mode === value}
          onClick={() => onMode(value)}
          className={`min-w-0 flex-1 cursor-pointer rounded-md px-2 py-1.5 text-xs font-medium transition-colors sm:px-3 sm:text-[13px] sm:whitespace-nowrap ${
            mode === value ? 'bg-ink-700 text-ink-50 shadow-sm' : 'text-ink-300 hover:text-ink-50'
          }`}
        >
          {label}
        </button>
      ))}
    </div>
  )
}
