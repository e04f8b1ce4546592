import { AlertTriangle } from 'lucide-react'
import { useMemo, useRef, useState } from 'react'
import { Busy } from '../../components/Busy'
import { LinkTo } from '../../components/LinkTo'
import { PageNote } from '../../components/PageNote'
import { card, secondaryButton } from '../../components/styles'
import { useConfig } from '../../hooks/useConfig'
import { usePageTitle } from '../../hooks/usePageTitle'
import { useLoad } from '../../hooks/useLoad'
import { api, ApiError, describeError } from '../../lib/api'
import { renderDocument, sectionViews, viewHtml } from '../../lib/document'
import type { RoleKey } from '../../lib/roles'
import { navigate, readerPath, replaceAddress } from '../../lib/routes'
import { FeedbackPanel } from '../feedback/FeedbackPanel'
import { AudienceFigures } from './AudienceFigures'
import { DocumentBody } from './DocumentBody'
import { OutlineBar, OutlineColumn, type OutlineEntry } from './Outline'
import { ReaderHeader } from './ReaderHeader'
import { usePlace } from './usePlace'
import { useSectionInView } from './useSectionInView'

function Unavailable({ slug, error, onRetry }: { slug: string; error: Error | null; onRetry: () => void }) {
  // A failure to reach the server is worth another try; a missing document is not.
  const retry = error instanceof ApiError && (error.status === 0 || error.status >= 500)
  return (
    <div className={`${card} mx-auto mt-8 max-w-xl p-8 text-center`}>
      <AlertTriangle className="mx-auto size-8 text-amber-400" aria-hidden="true" />
      <h1 className="mt-3 text-lg font-semibold text-ink-50">Document not available</h1>
      <p className="mt-2 text-sm break-words text-ink-300">{(error && describeError(error)) || `No Markdown file is stored for “${slug}”.`}</p>
      <div className="mt-5 flex justify-center gap-2">
        {retry && (
          <button type="button" onClick={onRetry} className={secondaryButton}>
            Retry
          </button>
        )}
        <LinkTo to="/" plain className={secondaryButton}>
          Back to index
        </LinkTo>
      </div>
    </div>
  )
}

// From the outline bar on narrow screens, where the feedback stands below the document: to
// the form, ready to type.
function toFeedback() {
  const form = document.getElementById('feedback-form')
  form?.scrollIntoView({ block: 'start' })
  form?.querySelector<HTMLElement>('textarea')?.focus({ preventScroll: true })
}

// The reader: one document for one chosen audience, its outline, and the feedback beside it.
// The address carries the audience (?audience=operator; none for users) and the section
// (#install), so it always names the view on screen and can be shared.
export function DocumentView({ slug }: { slug: string }) {
  const config = useConfig()
  // The document and its comments are asked for at once; the panel's refresh asks again for
  // the comments alone.
  const page = useLoad((signal) => api.getDoc(slug, signal), [slug])
  const feedback = useLoad(async (signal) => (await api.listComments(slug, signal))?.comments ?? [], [slug])
  const [deleteError, setDeleteError] = useState<Error | null>(null)
  const doc = page.data ?? null
  const comments = feedback.data ?? []
  const article = useRef<HTMLElement>(null)
  usePageTitle(doc?.title ?? slug)

  // The first answers, or a retry after a failure: the whole page waits.
  const waiting = (page.loading && !doc) || (feedback.loading && feedback.data === undefined)
  const rendered = useMemo(() => (doc ? renderDocument(doc.content) : null), [doc])
  const { audience, goTo } = usePlace(slug, waiting ? null : rendered)
  const html = useMemo(() => (rendered ? viewHtml(rendered, audience) : ''), [rendered, audience])
  const current = useSectionInView(article, html)

  const entries = useMemo(() => (rendered ? sectionViews(rendered, audience) : []), [rendered, audience])

  if (waiting) {
    return (
      <PageNote>
        <Busy>Loading {slug}…</Busy>
      </PageNote>
    )
  }
  const error = deleteError ?? page.error ?? (feedback.data === undefined ? feedback.error : null)
  if (error || !doc) {
    const retry = () => {
      setDeleteError(null)
      void page.reload()
      if (feedback.data === undefined) void feedback.reload()
    }
    return <Unavailable slug={slug} error={error} onRetry={retry} />
  }

  const canEdit = config?.may_edit_docs ?? false
  const choose = (role: RoleKey) => replaceAddress(readerPath(slug, role))
  const remove = async () => {
    if (!window.confirm(`Permanently delete “${slug}” and its feedback?`)) return
    try {
      await api.deleteDoc(slug)
      navigate('/')
    } catch (err) {
      setDeleteError(err as Error)
    }
  }
  const outline = { slug, entries, audience, current, onOpen: (e: OutlineEntry) => goTo(e.part.id!, e.view, true) }
  const hasOutline = entries.length > 1

  return (
    <div className={`reader grid gap-6 lg:grid-cols-[minmax(0,1fr)_20rem] ${hasOutline ? 'xl:grid-cols-[13rem_minmax(0,1fr)_21rem]' : 'xl:grid-cols-[minmax(0,1fr)_22rem]'}`}>
      {hasOutline && (
        <div className="hidden xl:block">
          <OutlineColumn {...outline} />
        </div>
      )}
      <div className="min-w-0 space-y-5">
        <ReaderHeader
          doc={doc}
          comments={comments.length}
          audience={audience}
          canEdit={canEdit}
          onAudience={choose}
          onDelete={() => void remove()}
          address={() => window.location.origin + readerPath(doc.slug, audience) + window.location.hash}
        />
        <div className="xl:hidden">
          <OutlineBar {...outline} showOutline={hasOutline} onFeedback={toFeedback} />
        </div>
        <DocumentBody html={html} slug={doc.slug} audience={audience} article={article} onFragment={(f) => goTo(f, null, true)} />
      </div>
      <aside aria-label="Feedback" className="reader-aside min-w-0 space-y-4 lg:sticky lg:top-20 lg:flex lg:max-h-[calc(100vh-6rem)] lg:flex-col lg:self-start print:hidden">
        <AudienceFigures slug={doc.slug} audience={audience} />
        <FeedbackPanel
          slug={doc.slug}
          comments={comments}
          audience={audience}
          limits={config?.limits}
          onChange={(list) => feedback.set(() => list)}
          onRefresh={feedback.reload}
        />
      </aside>
    </div>
  )
}
