import { Trash2 } from 'lucide-react'
import { RoleBadge } from '../../components/RoleBadge'
import type { Comment } from '../../lib/api'

interface Props {
  comments: Comment[]
  fresh: string | null // the id of the comment just posted, which is shown and marked
  onDelete: (id: string) => void
}

// The comments of the active filter, in the order received; the one just posted is scrolled
// into view.
export function CommentList({ comments, fresh, onDelete }: Props) {
  if (comments.length === 0) {
    return <p className="px-4 py-8 text-center text-sm text-ink-300">No feedback yet. Be the first to leave a note for this audience.</p>
  }
  return (
    <ul className="comment-list max-h-[28rem] min-h-0 divide-y divide-ink-700 overflow-y-auto lg:max-h-none lg:flex-1" aria-label="Comments">
      {comments.map((c) => (
        <li
          key={c.id}
          ref={c.id === fresh ? (el) => el?.scrollIntoView({ block: 'nearest' }) : undefined}
          className={`group px-4 py-3 ${c.id === fresh ? 'bg-emerald-500/10' : ''}`}
        >
          <div className="flex min-w-0 items-center gap-2">
            <RoleBadge role={c.role} size="sm" />
            <span className="min-w-0 truncate text-sm font-medium text-ink-100" title={c.author}>
              {c.author}
            </span>
            <time dateTime={c.timestamp} className="ml-auto shrink-0 text-[11px] text-ink-300">
              {new Date(c.timestamp).toLocaleString()}
            </time>
            <button
              type="button"
              onClick={() => onDelete(c.id)}
              aria-label="Delete comment"
              title="Delete comment"
              className="shrink-0 cursor-pointer rounded p-1 text-ink-300 opacity-0 transition-opacity group-focus-within:opacity-100 group-hover:opacity-100 hover:bg-red-500/10 hover:text-red-400 focus-visible:opacity-100 pointer-coarse:opacity-100"
            >
              <Trash2 className="size-3.5" aria-hidden="true" />
            </button>
          </div>
          <p className="mt-1.5 text-sm leading-relaxed break-words whitespace-pre-wrap text-ink-200">{c.content.trim()}</p>
        </li>
      ))}
    </ul>
  )
}
