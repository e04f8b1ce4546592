import { useCallback, useEffect, useMemo, useRef, useState } from 'react'
import { card } from '../../components/styles'
import { guardLeaving } from '../../lib/routes'
import { chipLabel, chipMarkerAudience, headingText } from '../../lib/visual'
import { classifyHeading } from '../../lib/segments'
import { countLines, countWords } from '../../lib/words'
import { AudienceMenu } from './AudienceMenu'
import { ConflictPanel } from './ConflictPanel'
import { EditorBar } from './EditorBar'
import { SourcePane } from './SourcePane'
import type { Tool } from './Toolbar'
import { applyTool, createLink, selectionIn } from './tools'
import { useChipMenu } from './useChipMenu'
import { useEditorKeys } from './useEditorKeys'
import { useSaveState } from './useSaveState'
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

// The visual area's fixed attributes.
const VISUAL_AREA = {
  contentEditable: true,
  suppressContentEditableWarning: true,
  spellCheck: true,
  role: 'textbox',
  'aria-multiline': true,
  'aria-label': 'Visual markdown editor',
  'aria-placeholder': 'Start writing your documentation…',
  className: 'md-body md-editing min-h-[28rem] px-5 py-6 focus:outline-none sm:px-8',
} as const

const HINT_MS = 1800
const SWITCH_HINT = 'Switch to Visual Edit to use formatting tools'

// The editing surface: a visual area edited in place (converted back to Markdown after every
// change) or the Markdown source beside a live preview. The save state stands beside Save, in
// a bar that stays in view while the document scrolls.
export function MarkdownEditor({ slug, initialContent = '', initialTitle = '', onSave, saving = false, onConflict, onKeepMine, onReload }: Props) {
  const [mode, setMode] = useState<EditorMode>(VISUAL)
  const [content, setContent] = useState(initialContent)
  const [title, setTitle] = useState(initialTitle)
  const [dirty, setDirty] = useState(false)
  const [indicator, setIndicator] = useState<EditorMode | null>(null)
  const source = useRef<HTMLTextAreaElement>(null)
  const frame = useRef<HTMLElement>(null)
  const dirtyNow = useRef(false)
  dirtyNow.current = dirty

  const changed = useCallback((md: string) => {
    setContent(md)
    setDirty(true)
  }, [])
  const visual = useVisualArea(content, mode === VISUAL, changed)
  const chips = useChipMenu(frame, visual.sync)

  const saves = useSaveState(onConflict)
  const flash = saves.flash
  useEffect(() => guardLeaving(() => dirtyNow.current), [])

  const words = useMemo(() => countWords(content), [content])

  const save = useCallback(async () => {
    const text = mode === SOURCE && source.current ? source.current.value : content
    if (await saves.run(() => onSave(slug, title, text))) setDirty(false)
  }, [mode, content, onSave, slug, title, saves])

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

  useEditorKeys(mode === VISUAL, () => void save(), runTool)

  const switchMode = (next: EditorMode) => {
    if (next === mode) return
    if (next === VISUAL) visual.rebuild()
    setMode(next)
    setIndicator(next)
    chips.close()
  }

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

      <EditorBar
        mode={mode}
        onMode={switchMode}
        dirty={dirty}
        status={saves.status}
        failed={saves.failed}
        saving={saving}
        onSave={() => void save()}
        onReload={saves.stored === null && saves.conflict ? onReload : undefined}
        onTool={runTool}
      />

      {saves.stored !== null && (
        <ConflictPanel
          mine={content}
          stored={saves.stored}
          onKeepMine={() => {
            onKeepMine?.()
            saves.kept()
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
            {...VISUAL_AREA}
            onInput={visual.sync}
            onClick={chips.onClick}
            onKeyDown={chips.onKeyDown}
            onFocus={() => setIndicator(VISUAL)}
            onBlur={() => setIndicator(null)}
          />
        </div>
      ) : (
        <SourcePane key="source" content={content} source={source} onChange={changed} />
      )}

      {chips.menu && (
        <AudienceMenu
          at={chips.menu.at}
          current={chipMarkerAudience(chips.menu.chip)}
          keywordLabel={chipLabel(classifyHeading(headingText(chips.menu.chip.closest('h2') ?? chips.menu.chip)), false).replace(' · by keywords', '')}
          onChoose={chips.choose}
          onClose={chips.close}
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
