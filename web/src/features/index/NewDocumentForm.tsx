import { FilePlus } from 'lucide-react'
import { useState, type FormEvent } from 'react'
import { card, field, primaryButton } from '../../components/styles'
import { api } from '../../lib/api'
import { NEW_DOC_TEMPLATE } from '../../lib/newDoc'
import { navigate, readerPath } from '../../lib/routes'
import { slugify } from '../../lib/slugify'

// The form that creates a document from a title and Markdown, and opens it; a failure goes
// to `onError` (the index's banner). A new document never replaces an existing one.
export function NewDocumentForm({ onCreated, onError }: { onCreated: () => Promise<void>; onError: (err: Error) => void }) {
  const [busy, setBusy] = useState(false)
  const [title, setTitle] = useState('')
  const [markdown, setMarkdown] = useState(NEW_DOC_TEMPLATE)
  const slug = slugify(title)

  const create = async (e: FormEvent) => {
    e.preventDefault()
    if (slug === '') return
    setBusy(true)
    try {
      await api.saveDoc(slug, markdown, title.trim(), { create: true })
      setTitle('')
      setMarkdown(NEW_DOC_TEMPLATE)
      await onCreated()
      navigate(readerPath(slug))
    } catch (err) {
      onError(err as Error)
    } finally {
      setBusy(false)
    }
  }

  return (
    <section id="new-document" aria-labelledby="new-doc" className={`${card} scroll-mt-20 p-5`}>
      <h2 id="new-doc" className="flex items-center gap-2 text-lg font-semibold text-ink-50">
        <FilePlus className="size-5 text-sky-400" aria-hidden="true" />
        New document
      </h2>
      <p className="mt-1 text-sm text-ink-300">The server turns the title into a lower-case, hyphen-separated file name.</p>
      <form onSubmit={(e) => void create(e)} className="mt-4 space-y-3">
        <div className="flex flex-col gap-3 sm:flex-row sm:items-center">
          <input
            id="new-doc-title"
            value={title}
            onChange={(e) => setTitle(e.target.value)}
            placeholder="Core Service API"
            aria-label="Document title"
            className={`${field} sm:max-w-sm`}
          />
          <p className="min-w-0 flex-1 truncate font-mono text-xs text-ink-300" title={`data/docs/${slug}.md`}>
            → data/docs/<span className="text-emerald-300">{slug === '' ? '…' : slug}</span>.md
          </p>
          <button type="submit" disabled={busy || slug === ''} className={primaryButton}>
            {busy ? 'Creating…' : 'Create'}
          </button>
        </div>
        <textarea
          value={markdown}
          onChange={(e) => setMarkdown(e.target.value)}
          rows={8}
          aria-label="Initial Markdown"
          spellCheck={false}
          className={`${field} font-mono text-[13px] leading-relaxed`}
        />
      </form>
    </section>
  )
}
