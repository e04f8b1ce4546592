import { MessageSquare, Send, Trash2 } from 'lucide-react'
import { useEffect, useRef, useState, type FormEvent } from 'react'
import { RoleBadge } from '../../components/RoleBadge'
import { card, field, primaryButton } from '../../components/styles'
import { api, type Comment } from '../../lib/api'
import { ROLES, type RoleKey } from '../../lib/roles'

interface Props {
  slug: string
  comments: Comment[]
  onReload: () => void
}

const SUCCESS_MS = 2000

// Comments on one document: filtered by audience, posted for one audience, deleted. After a
// change the reader reloads, which builds this panel afresh.
export function FeedbackPanel({ slug, comments, onReload }: Props) {
  const [filter, setFilter] = useState<'all' | RoleKey>('all')
  const [author, setAuthor] = useState('')
  const [role, setRole] = useState<RoleKey>(ROLES[0].role as RoleKey)
  const [content, setContent] = useState('')
  const [busy, setBusy] = useState(false)
  const [error, setError] = useState('')
  const [success, setSuccess] = useState('')
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined)
  useEffect(() => () => clearTimeout(timer.current), [])

  const count = (key: string) => comments.filter((c) => c.role === key).length
  const shown = filter === 'all' ? comments : comments.filter((c) => c.role === filter)
  const chosen = ROLES.find((r) => r.role === role)!

  const post = async (e: FormEvent) => {
    e.preventDefault()
    if (content.trim() === '' || busy) return
    setBusy(true)
    setError('')
    try {
      await api.createComment(slug, { author: author.trim(), role, content: content.trim() })
      setContent('')
      setSuccess('Comment recorded')
      clearTimeout(timer.current)
      timer.current = setTimeout(() => setSuccess(''), SUCCESS_MS)
      onReload()
    } catch (err) {
      setError((err as Error).message)
    } finally {
      setBusy(false)
    }
  }

  const remove = async (id: string) => {
    try {
      await api.deleteComment(slug, id)
      onReload()
    } catch (err) {
      setError((err as Error).message)
    }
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
        filter === key ? 'bg-ink-700 text-white ring-1 ring-ink-600' : 'text-ink-300 hover:bg-ink-800 hover:text-white'
      }`}
    >
      {label}
    </button>
  )

  return (
    <section aria-labelledby="feedback-heading" className={`${card} flex flex-col`}>
      <div className="border-b border-ink-700 p-4">
        <h2 id="feedback-heading" className="flex items-center gap-2 text-sm font-semibold text-white">
          <MessageSquare className="size-4 text-sky-400" aria-hidden="true" />
          Audience feedback
          <span className="rounded-full bg-ink-700 px-2 py-0.5 font-mono text-[11px] text-ink-100">{comments.length}</span>
        </h2>
        <div className="mt-3 flex flex-wrap gap-1" role="group" aria-label="Show feedback of">
          {filterButton('all', `All ${comments.length}`, `All ${comments.length}`)}
          {ROLES.map((r) => filterButton(r.role as RoleKey, `${r.badge} ${count(r.role)}`, `${r.label} ${count(r.role)}`))}
        </div>
      </div>

      {shown.length === 0 ? (
        <p className="px-4 py-8 text-center text-sm text-ink-300">No feedback yet. Be the first to leave a note for this audience.</p>
      ) : (
        <ul className="max-h-[28rem] divide-y divide-ink-700 overflow-y-auto" aria-label="Comments">
          {shown.map((c) => (
            <li key={c.id} className="group px-4 py-3">
              <div className="flex items-center gap-2">
                <RoleBadge role={c.role} size="sm" />
                <span className="min-w-0 truncate text-sm font-medium text-ink-100">{c.author}</span>
                <time dateTime={c.timestamp} className="ml-auto shrink-0 text-[11px] text-ink-300">
                  {new Date(c.timestamp).toLocaleString()}
                </time>
                <button
                  type="button"
                  onClick={() => void remove(c.id)}
                  aria-label="Delete comment"
                  title="Delete comment"
                  className="shrink-0 cursor-pointer rounded p-1 text-ink-300 opacity-0 transition-opacity group-focus-within:opacity-100 group-hover:opacity-100 hover:bg-red-500/10 hover:text-red-400 focus-visible:opacity-100 pointer-coarse:opacity-100"
                >
                  <Trash2 className="size-3.5" aria-hidden="true" />
                </button>
              </div>
              <p className="mt-1.5 text-sm leading-relaxed whitespace-pre-wrap text-ink-200">{c.content.trim()}</p>
            </li>
          ))}
        </ul>
      )}

      <form onSubmit={post} className="space-y-3 border-t border-ink-700 p-4">
        <input value={author} onChange={(e) => setAuthor(e.target.value)} placeholder="Your name" aria-label="Author" className={field} />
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
                onClick={() => setRole(r.role as RoleKey)}
                className={`cursor-pointer rounded-full border px-2.5 py-1 text-xs font-medium transition-colors ${on ? 'text-ink-950' : 'text-ink-200 hover:text-white'}`}
                style={on ? { backgroundColor: r.hex, borderColor: r.hex } : { borderColor: r.hex + '55' }}
              >
                {r.badge} {r.label}
              </button>
            )
          })}
        </div>
        <textarea
          value={content}
          onChange={(e) => setContent(e.target.value)}
          rows={3}
          placeholder={`Leave a note for the ${chosen.label.toLowerCase()} audience…`}
          aria-label="Comment content"
          className={`${field} resize-y`}
        />
        <div className="flex items-center gap-3">
          <p role="status" className={`min-w-0 flex-1 text-xs ${error ? 'text-red-400' : success ? 'text-emerald-400' : 'text-ink-300'}`}>
            {error || success || 'Feedback is stored as JSON next to the document.'}
          </p>
          <button type="submit" disabled={busy || content.trim() === ''} className={primaryButton}>
            <Send className="size-3.5" aria-hidden="true" />
            {busy ? 'Posting' : 'Post comment'}
          </button>
        </div>
      </form>
    </section>
  )
}
