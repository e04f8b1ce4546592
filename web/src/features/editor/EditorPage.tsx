import { ArrowLeft, Loader2 } from 'lucide-react'
import { useRef, useState } from 'react'
import { LinkTo } from '../../components/LinkTo'
import { secondaryButton } from '../../components/styles'
import { useConfig } from '../../hooks/useConfig'
import { usePageTitle } from '../../hooks/usePageTitle'
import { useLoad } from '../../hooks/useLoad'
import { api } from '../../lib/api'
import { readerPath } from '../../lib/routes'
import { MarkdownEditor } from './MarkdownEditor'

// Loads one document into the editor and saves it back. Each save sends the tag of the text
// it replaces (the loaded one, then each save's own), so that a document changed elsewhere
// meanwhile is not overwritten: the server refuses, the editor shows what changed, and the
// user keeps their text (the stored version's tag becomes the one to save over) or loads the
// stored one.
export function EditorPage({ slug }: { slug: string }) {
  const config = useConfig()
  const [reloads, setReloads] = useState(0)
  const loaded = useLoad(async (signal) => {
    const d = await api.getDoc(slug, signal)
    return d && { ...d, load: reloads }
  }, [slug, reloads])
  const [saving, setSaving] = useState(false)
  // The tag the next save goes over: the loaded text's, then each save's own, or the stored
  // version's once the user keeps their text over it. Taken afresh from each new load.
  const tag = useRef<{ load: number; etag?: string } | null>(null)
  const storedTag = useRef<string | undefined>(undefined)
  // Saves run one after the other, so that each carries the tag its predecessor got back.
  const pending = useRef<Promise<unknown>>(Promise.resolve())
  const doc = loaded.data ?? null
  const error = loaded.error
  usePageTitle(doc ? `Edit ${doc.title}` : `Edit ${slug}`)

  if ((loaded.loading && loaded.data === undefined) || config === null) {
    return (
      <p className="flex items-center justify-center gap-2 py-16 text-sm text-ink-300">
        <Loader2 className="size-4 animate-spin" aria-hidden="true" />
        Loading editor…
      </p>
    )
  }

  if (error || !doc) {
    return (
      <p className="py-16 text-center text-sm text-ink-300">
        Cannot edit “{slug}”: {error?.message || 'document not found'}. <LinkTo to="/">Back to the index</LinkTo>.
      </p>
    )
  }

  if (!config.may_edit_docs) {
    return (
      <p className="py-16 text-center text-sm text-ink-300">
        {config.doc_editing ? 'Your account may not change documents here.' : 'Document editing is turned off on this server.'}{' '}
        <LinkTo to={readerPath(doc.slug)}>Read “{doc.title}”</LinkTo>.
      </p>
    )
  }

  const base = () => {
    if (tag.current?.load !== doc.load) tag.current = { load: doc.load, etag: doc.etag }
    return tag.current
  }

  const save = async (s: string, title: string, content: string) => {
    setSaving(true)
    const over = base()
    const run = pending.current.catch(() => {}).then(async () => {
      const saved = await api.saveDoc(s, content, title, { ifMatch: over.etag ?? '' })
      over.etag = saved?.etag
      loaded.set((d) => d && { ...d, ...saved, content })
    })
    pending.current = run
    try {
      await run
    } finally {
      setSaving(false)
    }
  }

  const stored = async () => {
    const d = await api.getDoc(slug)
    storedTag.current = d?.etag
    return d?.content ?? ''
  }

  return (
    <div className="space-y-4">
      <div className="flex flex-wrap items-center gap-2">
        <LinkTo to={readerPath(doc.slug)} className={secondaryButton} plain>
          <ArrowLeft className="size-4" aria-hidden="true" />
          Back to reader
        </LinkTo>
      </div>
      <MarkdownEditor
        key={doc.load}
        slug={doc.slug}
        initialContent={doc.content}
        initialTitle={doc.title}
        onSave={save}
        saving={saving}
        onConflict={stored}
        onKeepMine={() => (base().etag = storedTag.current)}
        onReload={() => setReloads((n) => n + 1)}
      />
    </div>
  )
}
