import { FileText, MessageSquare } from 'lucide-react'
import { LinkTo } from '../../components/LinkTo'
import { card } from '../../components/styles'
import type { DocMeta } from '../../lib/api'
import { ROLES } from '../../lib/roles'
import { editorPath, followLink, readerPath } from '../../lib/routes'

// Which audiences have sections of their own in a document: the number of each one's, or a
// dashed mark for none. A click opens that audience's view; they are no tab stops of their
// own (the reader's tabs are).
function AudienceMarks({ doc }: { doc: DocMeta }) {
  if (!doc.audiences) return null
  return (
    <ul aria-label={`Audience sections of ${doc.title}`} className="ml-auto flex items-center gap-1.5">
      {ROLES.map((r) => {
        const n = doc.audiences![r.role]
        const label = r.label.toLowerCase()
        const path = readerPath(doc.slug, r.role)
        return (
          <li key={r.role}>
            {n > 0 ? (
              <span
                data-role={r.role}
                onClick={(e) => followLink(e, path)}
                title={`The ${label} view: ${n} ${n === 1 ? 'section' : 'sections'} of their own`}
                className="role-chip inline-flex cursor-pointer items-center gap-1 rounded-full border px-2 py-0.5 font-mono text-[11px] hover:brightness-125"
              >
                <span aria-hidden="true">{r.badge}</span>
                {n}
                <span className="sr-only">{` ${label} ${n === 1 ? 'section' : 'sections'}`}</span>
              </span>
            ) : (
              <span
                data-role={r.role}
                title={`No sections for ${label}s yet`}
                className="role-missing inline-flex items-center gap-1 rounded-full border border-dashed px-2 py-0.5 font-mono text-[11px] text-ink-300"
              >
                <span aria-hidden="true" className="opacity-40">
                  {r.badge}
                </span>
                <span aria-hidden="true">–</span>
                <span className="sr-only">{`missing for ${label}s`}</span>
              </span>
            )}
          </li>
        )
      })}
    </ul>
  )
}

// One document of the index: the whole card opens the reader (one link, one tab stop), and
// Edit opens the editor where the user may edit.
export function DocumentCard({ doc, comments, canEdit }: { doc: DocMeta; comments: number; canEdit: boolean }) {
  const reader = readerPath(doc.slug)
  return (
    <li className={`${card} doc-card relative flex min-w-0 flex-col transition-colors hover:border-ink-600`}>
      <div className="flex min-w-0 flex-1 items-start gap-3 p-4">
        <span className="grid size-9 shrink-0 place-items-center rounded-lg border border-ink-700 bg-ink-800 text-sky-400">
          <FileText className="size-[18px]" aria-hidden="true" />
        </span>
        <span className="min-w-0 flex-1">
          <LinkTo to={reader} plain title={doc.title} className="card-link block truncate text-base font-semibold text-ink-50 focus-visible:outline-none">
            {doc.title}
          </LinkTo>
          <span className="mt-0.5 block truncate font-mono text-xs text-ink-300" title={`${doc.slug}.md`}>
            {doc.slug}.md
          </span>
          <span className="mt-3 flex flex-wrap items-center gap-x-4 gap-y-1 text-xs text-ink-300">
            <span className="font-mono">{doc.size} bytes</span>
            <span>{new Date(doc.modified).toLocaleDateString()}</span>
            <span className="inline-flex items-center gap-1">
              <MessageSquare className="size-3.5" aria-hidden="true" />
              {comments}
              <span className="sr-only"> comments</span>
            </span>
          </span>
        </span>
      </div>
      <div className="relative z-10 flex flex-wrap items-center gap-2 border-t border-ink-700 px-4 py-2.5">
        <a href={reader} tabIndex={-1} onClick={(e) => followLink(e, reader)} className="text-sm text-sky-400 hover:text-sky-300">
          Read
        </a>
        {canEdit && (
          <>
            <span className="text-ink-600" aria-hidden="true">
              ·
            </span>
            <LinkTo to={editorPath(doc.slug)} plain aria-label={`Edit ${doc.title}`} className="rounded text-sm text-sky-400 hover:text-sky-300 focus-visible:outline-2 focus-visible:outline-sky-400">
              Edit
            </LinkTo>
          </>
        )}
        <AudienceMarks doc={doc} />
      </div>
    </li>
  )
}
