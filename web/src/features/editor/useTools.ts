import { useCallback, type RefObject } from 'react'
import { selectionIn, SOURCE, toolNamed, type EditorMode, type Tool } from '../../lib/editorTools'

const HINT_MS = 1800
const SWITCH_HINT = 'Switch to Visual Edit to use formatting tools'

interface Options {
  mode: EditorMode
  area: RefObject<HTMLElement | null>
  sync: () => void // after a tool: the area back to Markdown
  hint: (message: string, ms: number) => void
  onVisual: () => void // the mode indicator
}

// Running a tool of lib/editorTools.ts: in the visual mode on the visual area, which gets the
// focus first and is converted back afterwards; in the source mode the formatting tools only
// say to switch, and Undo and Redo do nothing. Link asks for its target; applied to a
// selection it runs where the selection is, without moving the focus.
export function useTools({ mode, area, sync, hint, onVisual }: Options): (name: Tool) => void {
  return useCallback(
    (name: Tool) => {
      const tool = toolNamed(name)
      if (mode === SOURCE) {
        if (!tool.history) hint(SWITCH_HINT, HINT_MS)
        return
      }
      const el = area.current
      if (!el) return
      let answer: string | undefined
      let direct = false
      if (tool.ask) {
        answer = window.prompt(tool.ask.question, tool.ask.start) ?? ''
        if (answer.trim() === '') return
        direct = selectionIn(el) !== null
      }
      if (!direct) el.focus()
      tool.apply(el, answer)
      sync()
      if (!direct) onVisual()
    },
    [mode, area, sync, hint, onVisual],
  )
}
