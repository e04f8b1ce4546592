import { RotateCw, Save } from 'lucide-react'
import { primaryButton, secondaryButton } from '../../components/styles'
import type { EditorMode, Tool } from '../../lib/editorTools'
import { ModeTabs } from './ModeTabs'
import { Toolbar } from './Toolbar'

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

// The editor's bar, which stays under the header while the document scrolls: the mode, the
// save state with Save beside it, and the formatting tools.
export function EditorBar({ mode, onMode, dirty, status, failed, saving, onSave, onReload, onTool }: Props) {
  return (
    <div className="editor-bar sticky top-14 z-20 border-t border-ink-700 bg-ink-850">
      <div className="flex flex-wrap items-center gap-x-3 gap-y-2 px-4 py-2">
        <ModeTabs mode={mode} onMode={onMode} />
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
