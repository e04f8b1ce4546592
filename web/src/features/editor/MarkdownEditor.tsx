import {
  Bold,
  Braces,
  Code,
  Eye,
  Heading1,
  Heading2,
  Heading3,
  Italic,
  List,
  ListOrdered,
  Pilcrow,
  Quote,
  Redo2,
  RotateCw,
  Save,
  Strikethrough,
  Undo2,
  type LucideIcon,
} from 'lucide-react'
import { Fragment, useCallback, useEffect, useMemo, useRef, useState } from 'react'
import { card, primaryButton, secondaryButton } from '../../components/styles'
import { ApiError } from '../../lib/api'
import { htmlToMarkdown } from '../../lib/htmlToMarkdown'
import { focusableScrollers, renderMarkdown } from '../../lib/markdown'
import { countLines, countWords } from '../../lib/words'

export type EditorMode = 'visual' | 'source'
export const VISUAL: EditorMode = 'visual'
export const SOURCE: EditorMode = 'source'

interface Props {
  slug: string
  initialContent?: string
  initialTitle?: string
  onSave: (slug: string, title: string, content: string) => Promise<void>
  saving?: boolean
  // Offered when a save is refused because the document changed on the server meanwhile.
  onReload?: () => void
}

type Tool =
  | 'Bold'
  | 'Italic'
  | 'Inline code'
  | 'Strikethrough'
  | 'Heading 1'
  | 'Heading 2'
  | 'Heading 3'
  | 'Bullet list'
  | 'Numbered list'
  | 'Quote'
  | 'Paragraph'
  | 'Code block'
  | 'Link'

// In tool-bar order; a separator stands before the tools marked `gap`.
const TOOLS: { name: Tool; icon: LucideIcon; gap?: boolean }[] = [
  { name: 'Bold', icon: Bold },
  { name: 'Italic', icon: Italic },
  { name: 'Inline code', icon: Code },
  { name: 'Strikethrough', icon: Strikethrough },
  { name: 'Heading 1', icon: Heading1, gap: true },
  { name: 'Heading 2', icon: Heading2 },
  { name: 'Heading 3', icon: Heading3 },
  { name: 'Bullet list', icon: List },
  { name: 'Numbered list', icon: ListOrdered },
  { name: 'Quote', icon: Quote },
  { name: 'Paragraph', icon: Pilcrow },
  { name: 'Code block', icon: Braces },
  { name: 'Link', icon: Eye, gap: true },
]

const HINT_MS = 1800
const SAVED_MS = 2600
const SWITCH_HINT = 'Switch to Visual Edit to use formatting tools'

// The browser's editing command on the focused editable area.
const exec = (command: string, value?: string) => document.execCommand(command, false, value)

// The editing surface: a visual area edited in place (converted back to Markdown after every
// change) or the Markdown source beside a live preview.
export function MarkdownEditor({ slug, initialContent = '', initialTitle = '', onSave, saving = false, onReload }: Props) {
  const [mode, setMode] = useState<EditorMode>(VISUAL)
  const [content, setContent] = useState(initialContent)
  const [title, setTitle] = useState(initialTitle)
  const [dirty, setDirty] = useState(false)
  const [status, setStatus] = useState('')
  const [conflict, setConflict] = useState(false)
  const [indicator, setIndicator] = useState<EditorMode | null>(null)
  const [rebuild, setRebuild] = useState(0)
  const area = useRef<HTMLDivElement>(null)
  const source = useRef<HTMLTextAreaElement>(null)
  // The Markdown the visual area was last built from or converted to; null forces a rebuild.
  const synced = useRef<string | null>(null)
  const statusTimer = useRef<ReturnType<typeof setTimeout>>(undefined)

  const flash = useCallback((message: string, ms: number) => {
    clearTimeout(statusTimer.current)
    setStatus(message)
    statusTimer.current = setTimeout(() => setStatus(''), ms)
  }, [])
  useEffect(() => () => clearTimeout(statusTimer.current), [])

  // New initial values start over.
  useEffect(() => {
    setContent(initialContent)
    setTitle(initialTitle)
    setDirty(false)
    synced.current = null
    setRebuild((n) => n + 1)
  }, [initialContent, initialTitle])

  // Markdown to the visual area, unless the area is where the Markdown came from.
  useEffect(() => {
    if (mode !== VISUAL || !area.current) return
    if (content !== synced.current) {
      area.current.innerHTML = renderMarkdown(content)
      synced.current = content
    }
  }, [mode, content, rebuild])

  // The visual area back to Markdown.
  const sync = useCallback(() => {
    if (!area.current) return
    const md = htmlToMarkdown(area.current.innerHTML)
    synced.current = md
    setContent(md)
    setDirty(true)
  }, [])

  const preview = useMemo(() => renderMarkdown(content), [content])
  const previewPane = useRef<HTMLDivElement>(null)
  useEffect(() => focusableScrollers(previewPane.current), [preview, mode])
  const words = useMemo(() => countWords(content), [content])

  const save = useCallback(async () => {
    const text = mode === SOURCE && source.current ? source.current.value : content
    clearTimeout(statusTimer.current)
    setStatus('Saving…')
    setConflict(false)
    try {
      await onSave(slug, title, text)
      setDirty(false)
      flash(`Saved ${new Date().toLocaleTimeString()}`, SAVED_MS)
    } catch (err) {
      // The text stays as it is; on a conflict the user may reload the stored version.
      setStatus(`Save failed: ${(err as Error).message}`)
      setConflict(err instanceof ApiError && err.code === 'conflict')
    }
  }, [mode, content, onSave, slug, title, flash])

  const currentBlock = (): Element | null => {
    let node: Node | null = window.getSelection()?.anchorNode ?? null
    while (node && node !== area.current) {
      if (node instanceof Element && /^(H[1-6]|P|DIV|PRE|BLOCKQUOTE|LI)$/.test(node.tagName)) return node
      node = node.parentNode
    }
    return null
  }

  const selectionInArea = () => {
    const sel = window.getSelection()
    return sel && sel.rangeCount > 0 && !sel.isCollapsed && area.current?.contains(sel.anchorNode) ? sel : null
  }

  const runTool = useCallback(
    (tool: Tool | 'Undo' | 'Redo') => {
      if (mode === SOURCE) {
        if (tool !== 'Undo' && tool !== 'Redo') flash(SWITCH_HINT, HINT_MS)
        return
      }
      const el = area.current
      if (!el) return
      if (tool === 'Link') {
        const target = window.prompt('Link target', 'https://')
        if (!target || target.trim() === '') return
        if (selectionInArea()) {
          exec('createLink', target)
          sync()
          return
        }
        el.focus()
        exec('createLink', target)
        sync()
        setIndicator(VISUAL)
        return
      }
      el.focus()
      switch (tool) {
        case 'Bold':
          exec('bold')
          break
        case 'Italic':
          exec('italic')
          break
        case 'Strikethrough':
          exec('strikeThrough')
          break
        case 'Inline code': {
          const sel = selectionInArea()
          if (!sel) {
            exec('insertText', '`code`')
            break
          }
          const range = sel.getRangeAt(0)
          const code = document.createElement('code')
          code.textContent = range.toString()
          range.deleteContents()
          range.insertNode(code)
          const inside = document.createRange()
          inside.selectNodeContents(code)
          sel.removeAllRanges()
          sel.addRange(inside)
          break
        }
        case 'Heading 1':
        case 'Heading 2':
        case 'Heading 3': {
          const level = 'H' + tool.slice(-1)
          exec('formatBlock', currentBlock()?.tagName === level ? 'p' : level.toLowerCase())
          break
        }
        case 'Bullet list':
          exec('insertUnorderedList')
          break
        case 'Numbered list':
          exec('insertOrderedList')
          break
        case 'Quote':
          exec('formatBlock', 'blockquote')
          break
        case 'Paragraph':
          exec('formatBlock', 'p')
          break
        case 'Code block':
          exec('formatBlock', 'pre')
          break
        case 'Undo':
          exec('undo')
          break
        case 'Redo':
          exec('redo')
          break
      }
      sync()
      setIndicator(VISUAL)
    },
    [mode, flash, sync],
  )

  // Ctrl/Cmd+S saves in both modes; in the visual mode Ctrl/Cmd+B, I and K format.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!(e.ctrlKey || e.metaKey) || e.altKey) return
      const key = e.key.toLowerCase()
      if (key === 's') {
        e.preventDefault()
        void save()
        return
      }
      if (mode !== VISUAL) return
      const tool = ({ b: 'Bold', i: 'Italic', k: 'Link' } as const)[key as 'b' | 'i' | 'k']
      if (tool) {
        e.preventDefault()
        runTool(tool)
      }
    }
    window.addEventListener('keydown', onKey)
    return () => window.removeEventListener('keydown', onKey)
  }, [mode, save, runTool])

  const switchMode = (next: EditorMode) => {
    if (next === mode) return
    if (next === VISUAL) synced.current = null
    setMode(next)
    setIndicator(next)
  }

  const toolButton = (name: Tool | 'Undo' | 'Redo', Icon: LucideIcon) => (
    <button
      key={name}
      type="button"
      title={name}
      aria-label={name}
      onMouseDown={(e) => e.preventDefault()} // keep the selection in the visual area
      onClick={() => runTool(name)}
      className="grid size-8 cursor-pointer place-items-center rounded-md text-ink-300 transition-colors hover:bg-ink-700 hover:text-white focus-visible:outline-2 focus-visible:outline-sky-400"
    >
      <Icon className="size-4" aria-hidden="true" />
    </button>
  )

  const modeTab = (value: EditorMode, label: string) => (
    <button
      type="button"
      role="tab"
      aria-selected={mode === value}
      onClick={() => switchMode(value)}
      className={`flex-1 cursor-pointer rounded-md px-2 py-1.5 text-xs font-medium whitespace-nowrap transition-colors sm:px-3 sm:text-[13px] ${
        mode === value ? 'bg-ink-700 text-white shadow-sm' : 'text-ink-300 hover:text-white'
      }`}
    >
      {label}
    </button>
  )

  return (
    <section className={`${card} overflow-hidden`} aria-label="Markdown editor">
      <div className="flex flex-col gap-3 border-b border-ink-700 p-4 lg:flex-row lg:items-center">
        <div className="min-w-0 flex-1">
          <input
            value={title}
            onChange={(e) => {
              setTitle(e.target.value)
              setDirty(true)
            }}
            placeholder="Document title"
            aria-label="Document title"
            className="w-full rounded-md border border-transparent bg-transparent px-2 py-1 -ml-2 text-xl font-semibold text-white placeholder:text-ink-400 hover:border-ink-700 focus:border-sky-500 focus:outline-none"
          />
          <p className="mt-0.5 truncate font-mono text-xs text-ink-300">data/docs/{slug}.md</p>
        </div>
        <div className="flex flex-wrap items-center gap-3">
          <div role="tablist" aria-label="Editor mode" className="flex w-full rounded-lg border border-ink-700 bg-ink-900 p-0.5 sm:w-auto">
            {modeTab(VISUAL, 'Visual Edit (WYSIWYG)')}
            {modeTab(SOURCE, 'Source Code (Markdown)')}
          </div>
          <button type="button" onClick={() => void save()} disabled={saving} className={primaryButton}>
            <Save className="size-4" aria-hidden="true" />
            {saving ? 'Saving' : 'Save'}
          </button>
        </div>
      </div>

      <div role="toolbar" aria-label="Formatting" className="flex flex-wrap items-center gap-0.5 border-b border-ink-700 bg-ink-800 px-2 py-1.5">
        {TOOLS.map(({ name, icon, gap }) => (
          <Fragment key={name}>
            {gap && <span className="mx-1 h-5 w-px bg-ink-600" aria-hidden="true" />}
            {toolButton(name, icon)}
          </Fragment>
        ))}
        <span className="ml-auto flex gap-0.5">
          {toolButton('Undo', Undo2)}
          {toolButton('Redo', Redo2)}
        </span>
      </div>

      {/* Keyed, so that switching modes builds new elements: the visual area's content is
          written outside React and must not be left behind in the source mode's pane. */}
      {mode === VISUAL ? (
        <div key="visual" className="relative">
          {content.trim() === '' && (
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
            aria-multiline="true"
            aria-label="Visual markdown editor"
            aria-placeholder="Start writing your documentation…"
            onInput={sync}
            onFocus={() => setIndicator(VISUAL)}
            onBlur={() => setIndicator(null)}
            className="md-body min-h-[28rem] px-5 py-6 focus:outline-none sm:px-8"
          />
        </div>
      ) : (
        <div key="source" className="grid md:grid-cols-2">
          <textarea
            ref={source}
            value={content}
            onChange={(e) => {
              setContent(e.target.value)
              setDirty(true)
            }}
            spellCheck={false}
            aria-label="Markdown source"
            className="min-h-[28rem] resize-y border-b border-ink-700 bg-ink-900 px-5 py-5 font-mono text-[13px] leading-relaxed text-ink-100 focus:outline-none md:border-r md:border-b-0"
          />
          <div className="min-w-0 px-5 py-5 sm:px-6">
            <p className="mb-3 text-xs font-semibold tracking-wider text-ink-300 uppercase">Live preview</p>
            <div ref={previewPane} className="md-body" dangerouslySetInnerHTML={{ __html: preview }} />
          </div>
        </div>
      )}

      <footer className="flex flex-wrap items-center gap-x-4 gap-y-1 border-t border-ink-700 bg-ink-800 px-4 py-2 text-xs">
        <span className={dirty ? 'text-amber-400' : 'text-emerald-400'}>{dirty ? 'Unsaved changes' : 'In sync'}</span>
        <span role="status" className="min-w-0 break-words text-ink-200 empty:hidden">
          {status}
        </span>
        {conflict && onReload && (
          <button type="button" onClick={onReload} className={`${secondaryButton} py-1 text-xs`}>
            <RotateCw className="size-3.5" aria-hidden="true" />
            Reload document
          </button>
        )}
        {indicator && <span className="hidden text-ink-300 md:inline">mode: {indicator}</span>}
        <span className="ml-auto flex gap-3 font-mono text-ink-300">
          <span>{words} words</span>
          <span>{content.length} chars</span>
          <span>{countLines(content)} lines</span>
        </span>
        <span className="hidden text-ink-300 md:inline">Ctrl+S to save</span>
      </footer>
    </section>
  )
}
