import { ArrowLeft } from 'lucide-react'
import { useState } from 'react'
import { Busy } from '../../components/Busy'
import { LinkTo } from '../../components/LinkTo'
import { PageNote } from '../../components/PageNote'
import { secondaryButton } from '../../components/styles'
import { useConfig } from '../../hooks/useConfig'
import { usePageTitle } from '../../hooks/usePageTitle'
import { useLoad } from '../../hooks/useLoad'
import { api } from '../../lib/api'
import { readerPath } from '../../lib/routes'
import { MarkdownEditor } from './MarkdownEditor'
import { useDocumentSaves, type LoadedDoc } from './useDocumentSaves'

// Loads one document into the editor and saves it back (useDocumentSaves): a save refused
// because the document changed meanwhile shows what changed, and the user keeps their text or
// loads the stored one, which starts the editor afresh.
export function EditorPage({ slug }: { slug: string }) {
  const config = useConfig()
  const [reloads, setReloads] = useState(0)
  const loaded = useLoad(async (signal): Promise<LoadedDoc | null> => {
    const d = await api.getDoc(slug, signal)
    return d && { ...d, load: reloads }
  }, [slug, reloads])
  const doc = loaded.data ?? null
  const error = loaded.error
  const saves = useDocumentSaves(slug, doc, (change) => loaded.set((d) => d && change(d)))
  usePageTitle(doc ? `Edit ${doc.title}` : `Edit ${slug}`)

  if ((loaded.loading && loaded.data === undefined) || config === null) {
    return (
      <PageNote>
        <Busy>Loading editor…</Busy>
      </PageNote>
    )
  }

  if (error || !doc) {
    return (
      <PageNote>
        Cannot edit “{slug}”: {error?.message || 'document not found'}. <LinkTo to="/">Back to the index</LinkTo>.
      </PageNote>
    )
  }

  if (!config.may_edit_docs) {
    return (
      <PageNote>
        {config.doc_editing ? 'Your account may not change documents here.' : 'Document editing is turned off on this server.'}{' '}
        <LinkTo to={readerPath(doc.slug)}>Read “{doc.title}”</LinkTo>.
      </PageNote>
    )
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
        onSave={saves.save}
        saving={saves.saving}
        onConflict={saves.stored}
        onKeepMine={saves.keepMine}
        onReload={() => setReloads((n) => n + 1)}
      />
    </div>
  )
}
