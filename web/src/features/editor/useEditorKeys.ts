import { useEffect } from 'react'
import { toolForKey, type Tool } from '../../lib/editorTools'

// Ctrl/Cmd+S saves in both modes (the browser's own save is suppressed); in the visual mode
// Ctrl/Cmd with a tool's key (B, I, K) runs that tool. On the whole window while the editor
// is shown.
export function useEditorKeys(visual: boolean, save: () => void, runTool: (tool: Tool) => void): void {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!(e.ctrlKey || e.metaKey) || e.altKey) return
      const key = e.key.toLowerCase()
      if (key === 's') {
        e.preventDefault()
        save()
        return
      }
      const tool = visual ? toolForKey(key) : undefined
      if (tool) {
        e.preventDefault()
        runTool(tool)
      }
    }
    window.addEventListener('keydown', onKey)
    return () => window.removeEventListener('keydown', onKey)
  }, [visual, save, runTool])
}
