import { RotateCw, Save } from 'lucide-react'
import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent, type MouseEvent } from 'react'
import { card, primaryButton, secondaryButton } from '../../components/styles'
import { ApiError } from '../../lib/api'
import { focusableScrollers, renderMarkdown } from '../../lib/markdown'
import { guardLeaving } from '../../lib/routes'
import { chipLabel, chipMarkerAudience, headingText, setChipAudience } from '../../lib/visual'
import { classifyHeading } from '../../lib/segments'
import type { RoleKey } from '../../lib/roles'
import { countLines, countWords } from '../../lib/words'
import { AudienceMenu } from './AudienceMenu'
import { ConflictPanel } from './ConflictPanel'
import { Toolbar, type Tool } from './Toolbar'
import { applyTool, createLink, selectionIn } from './tools'
import { useVisualArea } from './useVisualArea'

export type EditorMode = 'visual' | 'source'
export const VISUAL: EditorMode = 'visual'
export const SOURCE: EditorMode = 'source'

interface Props {
  slug: string
  initialContent?: string
  initialTitle?: string
  onSave: (slug: string, title: string, content: string) => Promise<void>
  saving?: boolean
  // After a save refused because the document changed meanwhile: the stored text (whose
  // version becomes the one to save over once the user keeps their own text), keeping it,
  // and loading the stored text instead.
  onConflict?: () => Promise<string>
  onKeepMine?: () => void
  onReload?: () => void
}

const HINT_MS = 1800
const SAVED_MS = 2600
const SWITCH_HINT = 'Switch to Visual Edit to use formatting tools'

type Menu = { chip: HTMLElement; at: { left: number; top: number } }

// The editing surface: a visual area edited in place (converted back to Markdown after every
// change) or the Markdown source beside a live preview. The save state stands beside Save, in
// a bar that stays in view while the document scrolls.
export function MarkdownEditor({ slug, initialContent = '', initialTitle = '', onSave, saving = false, onConflict, onKeepMine, onReload }: Props) {
  const [mode, setMode] = useState<EditorMode>(VISUAL)
  const [content, setContent] = useState(initialContent)
  const [title, setTitle] = useState(initialTitle)
  const [dirty, setDirty] = useState(false)
  const [status, setStatus] = useState('')
  const [failed, setFailed] = useState(false)
  const [conflict, setConflict] = useState(false)
  const [stored, setStored] = useState<string | null>(null)
  const [indicator, setIndicator] = useState<EditorMode | null>(null)
  const [menu, setMenu] = useState<Menu | null>(null)
  const source = useRef<HTMLTextAreaElement>(null)
  const frame = useRef<HTMLElement>(null)
  const statusTimer = useRef<ReturnType<typeof setTimeout>>(undefined)
  const dirtyNow = useRef(false)
  dirtyNow.current = dirty

  const changed = useCallback((md: string) => {
    setContent(md)
    setDirty(true)
  }, [])
  const visual = useVisualArea(content, mode === VISUAL, changed)

  const flash = useCallback((message: string, ms: number) => {
    clearTimeout(statusTimer.current)
    setStatus(message)
    setFailed(false)
    statusTimer.current = setTimeout(() => setStatus(''), ms)
  }, [])
  useEffect(() => () => clearTimeout(statusTimer.current), [])
  useEffect(() => guardLeaving(() => dirtyNow.current), [])

  const preview = useMemo(() => renderMarkdown(content), [content])
  const previewPane = useRef<HTMLDivElement>(null)
  useEffect(() => focusableScrollers(previewPane.current), [preview, mode])
  const words = useMemo(() => countWords(content), [content])

  const save = useCallback(async () => {
    const text = mode === SOURCE && source.current ? source.current.value : content
    clearTimeout(statusTimer.current)
    setStatus('Saving…')
    setFailed(false)
    try {
      await onSave(slug, title, text)
      setDirty(false)
      setStored(null)
      setConflict(false)
      flash(`Saved ${new Date().toLocaleTimeString()}`, SAVED_MS)
    } catch (err) {
      // The text stays as it is; on a conflict the user sees what changed and chooses.
      setStatus(`Save failed: ${(err as Error).message}`)
      setFailed(true)
      setConflict(err instanceof ApiError && err.code === 'conflict')
      if (err instanceof ApiError && err.code === 'conflict' && onConflict) {
        onConflict().then(setStored, () => setStored(null))
      }
    }
  }, [mode, content, onSave, slug, title, flash, onConflict])

  const runTool = useCallback(
    (tool: Tool) => {
      if (mode === SOURCE) {
        if (tool !== 'Undo' && tool !== 'Redo') flash(SWITCH_HINT, HINT_MS)
        return
      }
      const el = visual.area.current
      if (!el) return
      if (tool === 'Link') {
        const target = window.prompt('Link target', 'https://')
        if (!target || target.trim() === '') return
        const direct = selectionIn(el) !== null
        if (!direct) el.focus()
        createLink(target)
        visual.sync()
        if (!direct) setIndicator(VISUAL)
        return
      }
      el.focus()
      applyTool(tool, el)
      visual.sync()
      setIndicator(VISUAL)
    },
    [mode, flash, visual],
  )

  // Ctrl/Cmd+S saves in both modes; in the visual mode Ctrl/Cmd+B, I and K format.
  useEffect(() => {
    const onKey = (e: globalThis.KeyboardEvent) => {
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
    if (next === VISUAL) visual.rebuild()
    setMode(next)
    setIndicator(next)
    setMenu(null)
  }

  // Chips open the choice of their section's audience; task boxes tick and untick.
  const openChip = (chip: HTMLElement) => {
    const box = frame.current!.getBoundingClientRect()
    const at = chip.getBoundingClientRect()
    setMenu({ chip, at: { left: Math.max(0, Math.min(at.left - box.left, box.width - 232)), top: at.bottom - box.top + 4 } })
  }
  const areaClick = (e: MouseEvent) => {
    const target = e.target as Element
    const chip = target.closest<HTMLElement>('[data-chip]')
    if (chip) return openChip(chip)
    const task = target.closest('.task-box')
    if (task) {
      task.classList.toggle('task-done')
      visual.sync()
    }
  }
  const areaKeys = (e: KeyboardEvent) => {
    const chip = (e.target as Element).closest<HTMLElement>('[data-chip]')
    if (chip && (e.key === 'Enter' || e.key === ' ')) {
      e.preventDefault()
      openChip(chip)
    }
  }
  const choose = (audience: RoleKey | null) => {
    if (!menu) return
    setChipAudience(menu.chip, audience)
    menu.chip.focus()
    setMenu(null)
    visual.sync()
  }

  const modeTab = (value: EditorMode, label: string) => (
    <button
      type="button"
      role="tab"
      aria-selected={mode === value}
      onClick={() => switchMode(value)}
      className={`min-w-0 flex-1 cursor-pointer rounded-md px-2 py-1.5 text-xs font-medium transition-colors sm:px-3 sm:text-[13px] sm:whitespace-nowrap ${
        mode === value ? 'bg-ink-700 text-ink-50 shadow-sm' : 'text-ink-300 hover:text-ink-50'
      }`}
    >
      {label}
    </button>
  )

  return (
    <section ref={frame} className={`${card} relative`} aria-label="Markdown editor">
      <div className="p-4 pb-3">
        <input
          value={title}
          onChange={(e) => {
            setTitle(e.target.value)
            setDirty(true)
          }}
          placeholder="Document title"
          aria-label="Document title"
          className="-ml-2 w-full rounded-md border border-transparent bg-transparent px-2 py-1 text-xl font-semibold text-ink-50 placeholder:text-ink-400 hover:border-ink-700 focus:border-sky-500 focus:outline-none"
        />
        <p className="mt-0.5 truncate font-mono text-xs text-ink-300" title={`data/docs/${slug}.md`}>
          data/docs/{slug}.md
        </p>
      </div>

      <div className="editor-bar sticky top-14 z-20 border-t border-ink-700 bg-ink-850">
        <div className="flex flex-wrap items-center gap-x-3 gap-y-2 px-4 py-2">
          <div role="tablist" aria-label="Editor mode" className="flex w-full rounded-lg border border-ink-700 bg-ink-900 p-0.5 sm:w-auto">
            {modeTab(VISUAL, 'Visual Edit (WYSIWYG)')}
            {modeTab(SOURCE, 'Source Code (Markdown)')}
          </div>
          <div className="flex min-w-0 flex-1 items-center justify-end gap-3">
            <span className={`shrink-0 text-xs ${dirty ? 'text-amber-400' : 'text-emerald-400'}`}>{dirty ? 'Unsaved changes' : 'In sync'}</span>
            <p id="save-status" role="status" className={`min-w-0 text-right text-xs break-words empty:hidden ${failed ? 'text-red-400' : 'text-ink-200'}`}>
              {status}
            </p>
            {stored === null && conflict && onReload && (
              <button type="button" onClick={onReload} className={`${secondaryButton} py-1 text-xs`}>
                <RotateCw className="size-3.5" aria-hidden="true" />
                Reload document
              </button>
            )}
            <button type="button" onClick={() => void save()} disabled={saving} className={primaryButton}>
              <Save className="size-4" aria-hidden="true" />
              {saving ? 'Saving' : 'Save'}
            </button>
          </div>
        </div>
        <Toolbar onTool={runTool} />
      </div>

      {stored !== null && (
        <ConflictPanel
          mine={content}
          stored={stored}
          onKeepMine={() => {
            onKeepMine?.()
            setStored(null)
            setFailed(false)
            setConflict(false)
            setStatus('Your text is kept: Save stores it over the other version.')
          }}
          onTakeStored={() => onReload?.()}
        />
      )}

      {/* Keyed, so that switching modes builds new elements: the visual area's content is
          written outside React and must not be left behind in the source mode's pane. */}
      {mode === VISUAL ? (
        <div key="visual" className="relative border-t border-ink-700">
          {content.trim() === '' && (
            <span className="pointer-events-none absolute top-6 left-5 text-[15px] text-ink-400 sm:left-8" aria-hidden="true">
              Start writing your documentation…
            </span>
          )}
          <div
            ref={visual.area}
            contentEditable
            suppressContentEditableWarning
            spellCheck
            role="textbox"
            aria-multiline="true"
            aria-label="Visual markdown editor"
            aria-placeholder="Start writing your documentation…"
            onInput={visual.sync}
            onClick={areaClick}
            onKeyDown={areaKeys}
            onFocus={() => setIndicator(VISUAL)}
            onBlur={() => setIndicator(null)}
            className="md-body md-editing min-h-[28rem] px-5 py-6 focus:outline-none sm:px-8"
          />
        </div>
      ) : (
        <div key="source" className="grid border-t border-ink-700 md:grid-cols-2">
          <textarea
            ref={source}
            value={content}
            onChange={(e) => changed(e.target.value)}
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

      {menu && (
        <AudienceMenu
          at={menu.at}
          current={chipMarkerAudience(menu.chip)}
          keywordLabel={chipLabel(classifyHeading(headingText(menu.chip.closest('h2') ?? menu.chip)), false).replace(' · by keywords', '')}
          onChoose={choose}
          onClose={() => setMenu(null)}
        />
      )}

      <footer className="flex flex-wrap items-center gap-x-4 gap-y-1 rounded-b-xl border-t border-ink-700 bg-ink-800 px-4 py-2 text-xs">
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
