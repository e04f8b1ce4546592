import { useEffect } from 'react'
import type { Tool } from './Toolbar'

// Ctrl/Cmd+S saves in both modes (the browser's own save is suppressed); in the visual mode
// Ctrl/Cmd+B, I and K run Bold, Italic and Link. On the whole window while the editor is shown.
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
      if (!visual) return
      const tool = ({ b: 'Bold', i: 'Italic', k: 'Link' } as const)[key as 'b' | 'i' | 'k']
      if (tool) {
        e.preventDefault()
        runTool(tool)
      }
    }
    window.addEventListener('keydown', onKey)
    return () => window.removeEventListener('keydown', onKey)
  }, [visual, save, runTool])
}
