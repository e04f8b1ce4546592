import { useCallback, useEffect, useMemo, useRef, useState } from 'react'
import { card } from '../../components/styles'
import { SOURCE, VISUAL, type EditorMode } from '../../lib/editorTools'
import { guardLeaving } from '../../lib/routes'
import { classifyHeading } from '../../lib/segments'
import { chipLabel, chipMarkerAudience, headingText } from '../../lib/visual'
import { countLines, countWords } from '../../lib/words'
import { AudienceMenu } from './AudienceMenu'
import { ConflictPanel } from './ConflictPanel'
import { EditorBar } from './EditorBar'
import { EditorFooter, TitleField, VisualPane } from './EditorParts'
import { SourcePane } from './SourcePane'
import { useChipMenu } from './useChipMenu'
import { useEditorKeys } from './useEditorKeys'
import { useSaveState } from './useSaveState'
import { useTools } from './useTools'
import { useVisualArea } from './useVisualArea'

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
  useEffect(() => {
    dirtyNow.current = dirty
  }, [dirty])
  useEffect(() => guardLeaving(() => dirtyNow.current), [])

  const changed = useCallback((md: string) => {
    setContent(md)
    setDirty(true)
  }, [])
  const visual = useVisualArea(content, mode === VISUAL, changed)
  const chips = useChipMenu(frame, visual.sync)
  const saves = useSaveState(onConflict)
  const words = useMemo(() => countWords(content), [content])
  const showVisual = useCallback(() => setIndicator(VISUAL), [])
  const runTool = useTools({ mode, area: visual.area, sync: visual.sync, hint: saves.flash, onVisual: showVisual })

  const save = useCallback(async () => {
    const text = mode === SOURCE && source.current ? source.current.value : content
    if (await saves.run(() => onSave(slug, title, text))) setDirty(false)
  }, [mode, content, onSave, slug, title, saves])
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
      <TitleField slug={slug} title={title} onTitle={(t) => (setTitle(t), setDirty(true))} />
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
        <VisualPane key="visual" empty={content.trim() === ''} area={visual.area} onInput={visual.sync} chips={chips} onFocus={showVisual} onBlur={() => setIndicator(null)} />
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
      <EditorFooter indicator={indicator} words={words} chars={content.length} lines={countLines(content)} />
    </section>
  )
}
