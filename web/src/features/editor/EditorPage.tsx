import { ArrowLeft, Loader2 } from 'lucide-react'
import { useEffect, useState } from 'react'
import { LinkButton } from '../../components/LinkButton'
import { secondaryButton } from '../../components/styles'
import { api, type Doc } from '../../lib/api'
import { navigate, readerPath } from '../../lib/routes'
import { MarkdownEditor } from './MarkdownEditor'

type Loaded = Pick<Doc, 'slug' | 'title' | 'content'>

// Loads one document into the editor and saves it back.
export function EditorPage({ slug }: { slug: string }) {
  const [doc, setDoc] = useState<Loaded | null>(null)
  const [loading, setLoading] = useState(true)
  const [error, setError] = useState<Error | null>(null)
  const [saving, setSaving] = useState(false)

  useEffect(() => {
    let live = true
    api
      .getDoc(slug)
      .then((d) => live && setDoc(d))
      .catch((err: Error) => live && setError(err))
      .finally(() => live && setLoading(false))
    return () => {
      live = false
    }
  }, [slug])

  if (loading) {
    return (
      <p className="flex items-center justify-center gap-2 py-16 text-sm text-ink-300">
        <Loader2 className="size-4 animate-spin" aria-hidden="true" />
        Loading editor…
      </p>
    )
  }

  if (error || !doc) {
    return (
      <p className="py-16 text-center text-sm text-ink-300">
        Cannot edit “{slug}”: {error?.message || 'document not found'}. <LinkButton to="/">Back to the index</LinkButton>.
      </p>
    )
  }

  const save = async (s: string, title: string, content: string) => {
    setSaving(true)
    try {
      const saved = await api.saveDoc(s, content, title)
      setDoc((d) => ({ ...(d ?? doc), ...saved, content }))
    } finally {
      setSaving(false)
    }
  }

  return (
    <div className="space-y-4">
      <button type="button" onClick={() => navigate(readerPath(doc.slug))} className={secondaryButton}>
        <ArrowLeft className="size-4" aria-hidden="true" />
        Back to reader
      </button>
      <MarkdownEditor slug={doc.slug} initialContent={doc.content} initialTitle={doc.title} onSave={save} saving={saving} />
    </div>
  )
}
