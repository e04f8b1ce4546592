import { useRef, useState } from 'react'
import { api, type Doc } from '../../lib/api'

// A document as the editor page loaded it; `load` counts the page's loads.
export type LoadedDoc = Doc & { load: number }

// Saving the editor's text over the document. Each save sends the tag of the text it
// replaces (the loaded one, then each save's own), so that a document changed elsewhere
// meanwhile is not overwritten: the server refuses, `stored` fetches what it holds now, and
// `keepMine` makes that version the one the next save goes over. Saves run one after the
// other, so that each carries the tag its predecessor got back; `update` gets each answer.
export function useDocumentSaves(slug: string, doc: LoadedDoc | null, update: (change: (d: LoadedDoc) => LoadedDoc) => void) {
  const [saving, setSaving] = useState(false)
  // The tag the next save goes over, taken afresh from each new load.
  const tag = useRef<{ load: number; etag?: string } | null>(null)
  const storedTag = useRef<string | undefined>(undefined)
  const pending = useRef<Promise<unknown>>(Promise.resolve())

  const base = () => {
    if (doc && tag.current?.load !== doc.load) tag.current = { load: doc.load, etag: doc.etag }
    return tag.current ?? { load: -1 }
  }

  const save = async (s: string, title: string, content: string) => {
    setSaving(true)
    const over = base()
    const run = pending.current.catch(() => {}).then(async () => {
      const saved = await api.saveDoc(s, content, title, { ifMatch: over.etag ?? '' })
      over.etag = saved?.etag
      update((d) => ({ ...d, ...saved, content }))
    })
    pending.current = run
    try {
      await run
    } finally {
      setSaving(false)
    }
  }

  const stored = async () => {
    const d = await api.getDoc(slug)
    storedTag.current = d?.etag
    return d?.content ?? ''
  }

  const keepMine = () => {
    base().etag = storedTag.current
  }

  return { saving, save, stored, keepMine }
}
