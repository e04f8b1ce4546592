import { Clock, FileText, Link as LinkIcon, MessageSquare, Pencil, Trash2 } from 'lucide-react'
import { useEffect, useRef, useState, type KeyboardEvent } from 'react'
import { LinkTo } from '../../components/LinkTo'
import { card, dangerButton, secondaryButton } from '../../components/styles'
import type { Doc } from '../../lib/api'
import { copyText } from '../../lib/clipboard'
import { ROLES, type RoleKey } from '../../lib/roles'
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

// The reader's top: where the document stands, its title and figures, what can be done with
// it (a row that has room for more), and the audience tabs.
export function ReaderHeader({ doc, comments, audience, canEdit, onAudience, onDelete, address }: Props) {
  const [copied, setCopied] = useState('')
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined)
  useEffect(() => () => clearTimeout(timer.current), [])
  const chosen = ROLES.find((r) => r.role === audience)!

  const copyLink = async () => {
    const ok = await copyText(address())
    setCopied(ok ? 'Link copied' : 'Copying is not possible here')
    clearTimeout(timer.current)
    timer.current = setTimeout(() => setCopied(''), 2000)
  }

  // Arrow keys move between the audience tabs.
  const tabKeys = (e: KeyboardEvent) => {
    const step = e.key === 'ArrowRight' ? 1 : e.key === 'ArrowLeft' ? -1 : 0
    if (step === 0) return
    e.preventDefault()
    const i = (ROLES.findIndex((r) => r.role === audience) + step + ROLES.length) % ROLES.length
    onAudience(ROLES[i].role)
    document.getElementById(`audience-tab-${ROLES[i].role}`)?.focus()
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
        <div role="tablist" aria-label="Audience" className="flex flex-wrap gap-2 print:hidden" onKeyDown={tabKeys}>
          {ROLES.map((r) => {
            const on = r.role === audience
            return (
              <button
                key={r.role}
                id={`audience-tab-${r.role}`}
                type="button"
                role="tab"
                aria-selected={on}
                aria-controls="audience-view"
                tabIndex={on ? 0 : -1}
                data-role={r.role}
                onClick={() => onAudience(r.role)}
                className={`inline-flex cursor-pointer items-center gap-2 rounded-lg border px-3.5 py-2 text-sm font-medium transition-colors ${
                  on ? 'role-on text-ink-50' : 'border-ink-700 text-ink-300 hover:border-ink-600 hover:text-ink-50'
                }`}
              >
                <span aria-hidden="true">{r.badge}</span>
                {r.label}
              </button>
            )
          })}
        </div>
        <p className="mt-3 text-sm text-ink-300">
          Showing the {chosen.label.toLowerCase()} view — {chosen.description.toLowerCase()}.
        </p>
      </div>
    </>
  )
}
