import { RotateCw, Save } from 'lucide-react'
import { primaryButton, secondaryButton } from '../../components/styles'
import type { EditorMode } from './MarkdownEditor'
import { Toolbar, type Tool } from './Toolbar'

interface Props {
  mode: EditorMode
  onMode: (mode: EditorMode) => void
  dirty: boolean
  status: string
  failed: boolean
  saving: boolean
  onSave: () => void
  // Offered after a refused save when the stored text could not be shown.
  onReload?: () => void
  onTool: (tool: Tool) => void
}

const MODES: [EditorMode, string][] = [
  ['visual', 'Visual Edit (WYSIWYG)'],
  ['source', 'Source Code (Markdown)'],
]

// The editor's bar, which stays under the header while the document scrolls: the mode, the
// save state with Save beside it, and the formatting tools.
export function EditorBar({ mode, onMode, dirty, status, failed, saving, onSave, onReload, onTool }: Props) {
  return (
    <div className="editor-bar sticky top-14 z-20 border-t border-ink-700 bg-ink-850">
      <div className="flex flex-wrap items-center gap-x-3 gap-y-2 px-4 py-2">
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
        <div className="flex min-w-0 flex-1 items-center justify-end gap-3">
          <span className={`shrink-0 text-xs ${dirty ? 'text-amber-400' : 'text-emerald-400'}`}>{dirty ? 'Unsaved changes' : 'In sync'}</span>
          <p id="save-status" role="status" className={`min-w-0 text-right text-xs break-words empty:hidden ${failed ? 'text-red-400' : 'text-ink-200'}`}>
            {status}
          </p>
          {onReload && (
            <button type="button" onClick={onReload} className={`${secondaryButton} py-1 text-xs`}>
              <RotateCw className="size-3.5" aria-hidden="true" />
              Reload document
            </button>
          )}
          <button type="button" onClick={onSave} disabled={saving} className={primaryButton}>
            <Save className="size-4" aria-hidden="true" />
            {saving ? 'Saving' : 'Save'}
          </button>
        </div>
      </div>
      <Toolbar onTool={onTool} />
    </div>
  )
}
