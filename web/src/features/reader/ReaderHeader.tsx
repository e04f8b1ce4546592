import { Clock, FileText, Link as LinkIcon, MessageSquare, Pencil, Trash2 } from 'lucide-react'
import { AudiencePicker, AUDIENCES } from '../../components/AudiencePicker'
import { LinkTo } from '../../components/LinkTo'
import { card, dangerButton, secondaryButton } from '../../components/styles'
import type { Doc } from '../../lib/api'
import { copyText } from '../../lib/clipboard'
import { useFlash } from '../../hooks/useFlash'
import { roleInfo, type RoleKey } from '../../lib/roles'
import { editorPath } from '../../lib/routes'

interface Props {
  doc: Doc
  comments: number
  audience: RoleKey
  canEdit: boolean
  onAudience: (role: RoleKey) => void
  onDelete: () => void
  // The address of the view on screen, which Link copies.
  address: () => string
}

const COPIED_MS = 2000

// The audiences' tabs carry no tooltip: the line under them describes the chosen one.
const TABS = AUDIENCES.map((c) => ({ ...c, title: undefined }))

// The reader's top: where the document stands, its title and figures, what can be done with
// it (a row that has room for more), and the audience tabs.
export function ReaderHeader({ doc, comments, audience, canEdit, onAudience, onDelete, address }: Props) {
  const [copied, flash] = useFlash()
  const chosen = roleInfo(audience)

  const copyLink = async () => {
    const ok = await copyText(address())
    flash(ok ? 'Link copied' : 'Copying is not possible here', COPIED_MS)
  }

  return (
    <>
      <nav aria-label="Breadcrumb" className="flex min-w-0 items-center gap-2 text-sm text-ink-300 print:hidden">
        <LinkTo to="/" plain className="shrink-0 text-sky-400 hover:text-sky-300">
          All documents
        </LinkTo>
        <span aria-hidden="true">/</span>
        <span className="truncate font-mono text-ink-200" title={doc.slug}>
          {doc.slug}
        </span>
      </nav>

      <header className={`${card} reader-card flex flex-col gap-4 p-5 sm:flex-row sm:items-start`}>
        <div className="min-w-0 flex-1">
          <h1 className="text-2xl font-semibold tracking-tight break-words text-ink-50">{doc.title}</h1>
          <p className="mt-2 flex flex-wrap items-center gap-x-4 gap-y-1 text-xs text-ink-300">
            <span className="inline-flex items-center gap-1.5 font-mono">
              <FileText className="size-3.5" aria-hidden="true" />
              {doc.size} bytes
            </span>
            <span className="inline-flex items-center gap-1.5">
              <Clock className="size-3.5" aria-hidden="true" />
              {new Date(doc.modified).toLocaleString()}
            </span>
            <span className="inline-flex items-center gap-1.5">
              <MessageSquare className="size-3.5" aria-hidden="true" />
              {comments} comments
            </span>
          </p>
        </div>
        <div className="reader-actions flex shrink-0 flex-wrap items-center gap-2 print:hidden">
          {canEdit && (
            <LinkTo to={editorPath(doc.slug)} plain className={secondaryButton}>
              <Pencil className="size-3.5" aria-hidden="true" />
              Edit
            </LinkTo>
          )}
          <button type="button" onClick={() => void copyLink()} className={secondaryButton}>
            <LinkIcon className="size-3.5" aria-hidden="true" />
            Link
          </button>
          {canEdit && (
            <button type="button" onClick={onDelete} aria-label="Delete document" title="Delete document" className={dangerButton}>
              <Trash2 className="size-4" aria-hidden="true" />
            </button>
          )}
          <span role="status" className="text-xs text-emerald-400 empty:hidden">
            {copied}
          </span>
        </div>
      </header>

      <div>
        <div className="print:hidden">
          <AudiencePicker kind="tab" look="tab" label="Audience" choices={TABS} value={audience} onChange={onAudience} controls="audience-view" idPrefix="audience-tab-" />
        </div>
        <p className="mt-3 text-sm text-ink-300">
          Showing the {chosen.label.toLowerCase()} view — {chosen.description.toLowerCase()}.
        </p>
      </div>
    </>
  )
}
