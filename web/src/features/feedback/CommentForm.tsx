import { Send } from 'lucide-react'
import { useState, type FormEvent } from 'react'
import { AudiencePicker, AUDIENCES } from '../../components/AudiencePicker'
import { field, primaryButton } from '../../components/styles'
import type { CommentInput } from '../../lib/api'
import { roleInfo, type RoleKey } from '../../lib/roles'

interface Props {
  // The audience being read: the audience a new comment is for, until the user picks one.
  audience: RoleKey
  maxBytes: number // of the trimmed content
  // Sends the comment; true when it was stored, which empties the text.
  onPost: (input: CommentInput) => Promise<boolean>
  error: string
  success: string
}

const utf8 = new TextEncoder()

// The form under the comments: a name, the audience, the text with its size against the
// limit, and a status line with the outcome of the last post or delete.
export function CommentForm({ audience, maxBytes, onPost, error, success }: Props) {
  const [author, setAuthor] = useState('')
  const [picked, setPicked] = useState<RoleKey | null>(null)
  const [content, setContent] = useState('')
  const [busy, setBusy] = useState(false)
  const role = picked ?? audience
  const bytes = utf8.encode(content.trim()).length
  const over = bytes > maxBytes

  const post = async (e: FormEvent) => {
    e.preventDefault()
    if (content.trim() === '' || busy || over) return
    setBusy(true)
    if (await onPost({ author: author.trim(), role, content: content.trim() })) setContent('')
    setBusy(false)
  }

  return (
    <form id="feedback-form" onSubmit={(e) => void post(e)} className="scroll-mt-32 space-y-3 border-t border-ink-700 p-4">
      <input value={author} onChange={(e) => setAuthor(e.target.value)} placeholder="Your name" aria-label="Author" className={field} />
      <AudiencePicker kind="radio" look="filled" label="Audience" choices={AUDIENCES} value={role} onChange={setPicked} />
      <textarea
        value={content}
        onChange={(e) => setContent(e.target.value)}
        rows={3}
        placeholder={`Leave a note for the ${roleInfo(role).label.toLowerCase()} audience…`}
        aria-label="Comment content"
        aria-describedby="comment-bytes"
        className={`${field} resize-y`}
      />
      <p id="comment-bytes" className={`-mt-2 text-right font-mono text-[11px] ${over ? 'text-red-400' : 'text-ink-300'}`}>
        {bytes} / {maxBytes} bytes{over ? ' — too long to post' : ''}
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
  )
}
