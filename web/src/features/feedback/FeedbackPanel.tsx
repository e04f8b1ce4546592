import { MessageSquare, RefreshCw } from 'lucide-react'
import { useState } from 'react'
import { card } from '../../components/styles'
import { useFlash } from '../../hooks/useFlash'
import { api, describeError, type Comment, type CommentInput } from '../../lib/api'
import { FALLBACK_CONFIG, type ClientConfig } from '../../lib/config'
import { ROLES, type RoleKey } from '../../lib/roles'
import { CommentForm } from './CommentForm'
import { CommentList } from './CommentList'

interface Props {
  slug: string
  comments: Comment[]
  // The audience being read: the audience a new comment is for, until the user picks one.
  audience: RoleKey
  limits?: ClientConfig['limits']
  onChange: (comments: Comment[]) => void
  // Loads the comments again; settles with the failure, or null.
  onRefresh: () => Promise<Error | null>
}

const SUCCESS_MS = 4000

type Filter = 'all' | RoleKey

// Which comments the list shows: all, or one audience's, each with its count.
function CommentFilter({ comments, filter, onFilter }: { comments: Comment[]; filter: Filter; onFilter: (f: Filter) => void }) {
  const count = (key: RoleKey) => comments.filter((c) => c.role === key).length
  const choices: { key: Filter; text: string; name: string }[] = [
    { key: 'all', text: `All ${comments.length}`, name: `All ${comments.length}` },
    ...ROLES.map((r) => ({ key: r.role, text: `${r.badge} ${count(r.role)}`, name: `${r.label} ${count(r.role)}` })),
  ]
  return (
    <div className="mt-3 flex flex-wrap gap-1" role="group" aria-label="Show feedback of">
      {choices.map(({ key, text, name }) => (
        <button
          key={key}
          type="button"
          aria-pressed={filter === key}
          aria-label={name}
          title={name}
          onClick={() => onFilter(key)}
          className={`cursor-pointer rounded-md px-2 py-1 text-xs font-medium transition-colors ${
            filter === key ? 'bg-ink-700 text-ink-50 ring-1 ring-ink-600' : 'text-ink-300 hover:bg-ink-800 hover:text-ink-50'
          }`}
        >
          {text}
        </button>
      ))}
    </div>
  )
}

// Comments on one document: filtered by audience, posted for one audience, deleted. The list
// changes in place: after a post the comment stands in view with the confirmation, and the
// name and audience stay for the next one.
export function FeedbackPanel({ slug, comments, audience, limits = FALLBACK_CONFIG.limits, onChange, onRefresh }: Props) {
  const [filter, setFilter] = useState<Filter>('all')
  const [error, setError] = useState('')
  const [success, flash] = useFlash()
  const [fresh, setFresh] = useState<string | null>(null)
  const shown = filter === 'all' ? comments : comments.filter((c) => c.role === filter)

  const post = async (input: CommentInput) => {
    setError('')
    try {
      const answer = await api.createComment(slug, input)
      flash('Comment recorded', SUCCESS_MS)
      const comment = answer?.comment
      if (comment) {
        onChange([...comments, comment])
        setFresh(comment.id)
        if (filter !== 'all' && filter !== comment.role) setFilter('all')
      }
      return true
    } catch (err) {
      setError(describeError(err))
      return false
    }
  }

  const remove = async (id: string) => {
    try {
      await api.deleteComment(slug, id)
      onChange(comments.filter((c) => c.id !== id))
    } catch (err) {
      setError(describeError(err))
    }
  }

  const refresh = async () => {
    const err = await onRefresh()
    setError(err ? describeError(err) : '')
  }

  return (
    <section aria-labelledby="feedback-heading" className={`${card} flex min-h-0 flex-col lg:flex-1`}>
      <div className="border-b border-ink-700 p-4">
        <h2 id="feedback-heading" className="flex items-center gap-2 text-sm font-semibold text-ink-50">
          <MessageSquare className="size-4 text-sky-400" aria-hidden="true" />
          Audience feedback
          <span className="rounded-full bg-ink-700 px-2 py-0.5 font-mono text-[11px] text-ink-100">{comments.length}</span>
          <button type="button" onClick={() => void refresh()} aria-label="Refresh feedback" title="Refresh feedback" className="ml-auto cursor-pointer rounded p-1 text-ink-300 hover:bg-ink-800 hover:text-ink-50">
            <RefreshCw className="size-3.5" aria-hidden="true" />
          </button>
        </h2>
        <CommentFilter comments={comments} filter={filter} onFilter={setFilter} />
      </div>

      <CommentList comments={shown} fresh={fresh} onDelete={(id) => void remove(id)} />

      <CommentForm audience={audience} maxBytes={limits.comment_bytes} onPost={post} error={error} success={success} />
    </section>
  )
}
