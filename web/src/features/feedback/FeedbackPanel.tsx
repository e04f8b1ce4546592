import { MessageSquare, RefreshCw, Send } from 'lucide-react'
import { useEffect, useRef, useState, type FormEvent } from 'react'
import { card, field, primaryButton } from '../../components/styles'
import { api, describeError, type Comment } from '../../lib/api'
import { FALLBACK_CONFIG, type ClientConfig } from '../../lib/config'
import { ROLES, type RoleKey } from '../../lib/roles'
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
const utf8 = new TextEncoder()

function AudienceChoice({ role, onPick }: { role: RoleKey; onPick: (r: RoleKey) => void }) {
  return (
    <div role="radiogroup" aria-label="Audience" className="flex flex-wrap gap-1.5">
      {ROLES.map((r) => {
        const on = r.role === role
        return (
          <button
            key={r.role}
            type="button"
            role="radio"
            aria-checked={on}
            title={r.description}
            data-role={r.role}
            onClick={() => onPick(r.role)}
            className={`role-radio cursor-pointer rounded-full border px-2.5 py-1 text-xs font-medium transition-colors ${on ? 'role-filled' : 'text-ink-200 hover:text-ink-50'}`}
          >
            {r.badge} {r.label}
          </button>
        )
      })}
    </div>
  )
}

// Comments on one document: filtered by audience, posted for one audience, deleted. The list
// changes in place: after a post the comment stands in view with the confirmation, and the
// name and audience stay for the next one.
export function FeedbackPanel({ slug, comments, audience, limits = FALLBACK_CONFIG.limits, onChange, onRefresh }: Props) {
  const [filter, setFilter] = useState<'all' | RoleKey>('all')
  const [author, setAuthor] = useState('')
  const [picked, setPicked] = useState<RoleKey | null>(null)
  const [content, setContent] = useState('')
  const [busy, setBusy] = useState(false)
  const [error, setError] = useState('')
  const [success, setSuccess] = useState('')
  const [fresh, setFresh] = useState<string | null>(null)
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined)
  useEffect(() => () => clearTimeout(timer.current), [])

  const role = picked ?? audience
  const count = (key: string) => comments.filter((c) => c.role === key).length
  const shown = filter === 'all' ? comments : comments.filter((c) => c.role === filter)
  const chosen = ROLES.find((r) => r.role === role)!
  const bytes = utf8.encode(content.trim()).length
  const over = bytes > limits.comment_bytes

  const post = async (e: FormEvent) => {
    e.preventDefault()
    if (content.trim() === '' || busy || over) return
    setBusy(true)
    setError('')
    try {
      const answer = await api.createComment(slug, { author: author.trim(), role, content: content.trim() })
      setContent('')
      setSuccess('Comment recorded')
      clearTimeout(timer.current)
      timer.current = setTimeout(() => setSuccess(''), SUCCESS_MS)
      const comment = answer?.comment
      if (comment) {
        onChange([...comments, comment])
        setFresh(comment.id)
        if (filter !== 'all' && filter !== comment.role) setFilter('all')
      }
    } catch (err) {
      setError(describeError(err))
    } finally {
      setBusy(false)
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

  const filterButton = (key: 'all' | RoleKey, label: string, name: string) => (
    <button
      key={key}
      type="button"
      aria-pressed={filter === key}
      aria-label={name}
      title={name}
      onClick={() => setFilter(key)}
      className={`cursor-pointer rounded-md px-2 py-1 text-xs font-medium transition-colors ${
        filter === key ? 'bg-ink-700 text-ink-50 ring-1 ring-ink-600' : 'text-ink-300 hover:bg-ink-800 hover:text-ink-50'
      }`}
    >
      {label}
    </button>
  )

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
        <div className="mt-3 flex flex-wrap gap-1" role="group" aria-label="Show feedback of">
          {filterButton('all', `All ${comments.length}`, `All ${comments.length}`)}
          {ROLES.map((r) => filterButton(r.role, `${r.badge} ${count(r.role)}`, `${r.label} ${count(r.role)}`))}
        </div>
      </div>

      <CommentList comments={shown} fresh={fresh} onDelete={(id) => void remove(id)} />

      <form id="feedback-form" onSubmit={post} className="scroll-mt-32 space-y-3 border-t border-ink-700 p-4">
        <input value={author} onChange={(e) => setAuthor(e.target.value)} placeholder="Your name" aria-label="Author" className={field} />
        <AudienceChoice role={role} onPick={setPicked} />
        <textarea
          value={content}
          onChange={(e) => setContent(e.target.value)}
          rows={3}
          placeholder={`Leave a note for the ${chosen.label.toLowerCase()} audience…`}
          aria-label="Comment content"
          aria-describedby="comment-bytes"
          className={`${field} resize-y`}
        />
        <p id="comment-bytes" className={`-mt-2 text-right font-mono text-[11px] ${over ? 'text-red-400' : 'text-ink-300'}`}>
          {bytes} / {limits.comment_bytes} bytes{over ? ' — too long to post' : ''}
        </p>
        <div className="flex items-center gap-3">
          <p role="status" className={`min-w-0 flex-1 text-xs break-words ${error ? 'text-red-400' : success ? 'text-emerald-400' : 'text-ink-300'}`}>
            {error || success || 'Feedback is stored as JSON next to the document.'}
          </p>
          <button type="submit" disabled={busy || content.trim() === '' || over} className={primaryButton}>
            <Send className="size-3.5" aria-hidden="true" />
            {busy ? 'Posting' : 'Post comment'}
          </button>
        </div>
      </form>
    </section>
  )
}
