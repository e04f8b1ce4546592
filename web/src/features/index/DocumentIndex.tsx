import { FilePlus, FileText, MessageSquare, RefreshCw, Search } from 'lucide-react'
import { useCallback, useEffect, useMemo, useRef, useState, type FormEvent } from 'react'
import { RoleBadge } from '../../components/RoleBadge'
import { card, field, primaryButton, secondaryButton } from '../../components/styles'
import { api, type DocMeta } from '../../lib/api'
import { NEW_DOC_TEMPLATE } from '../../lib/newDoc'
import { ROLES, type RoleKey } from '../../lib/roles'
import { editorPath, followLink, navigate, readerPath } from '../../lib/routes'
import { slugify } from '../../lib/slugify'
import { ContentSearch } from './ContentSearch'

// Whether `doc` lacks sections of its own for `role` (a document the server could not read
// counts as lacking them all).
const lacks = (doc: DocMeta, role: RoleKey) => !doc.audiences || doc.audiences[role] === 0

// Which audiences have sections of their own in a document: each one that has links to its
// view, each one that has none is marked missing.
function AudienceMarks({ doc }: { doc: DocMeta }) {
  if (!doc.audiences) return null
  return (
    <ul aria-label={`Audience sections of ${doc.title}`} className="ml-auto flex items-center gap-1.5">
      {ROLES.map((r) => {
        const n = doc.audiences![r.role as RoleKey]
        const label = r.label.toLowerCase()
        return (
          <li key={r.role}>
            {n > 0 ? (
              <a
                href={readerPath(doc.slug, r.role)}
                onClick={(e) => followLink(e, readerPath(doc.slug, r.role))}
                title={`The ${label} view: ${n} ${n === 1 ? 'section' : 'sections'} of their own`}
                className="inline-flex items-center gap-1 rounded-full border px-2 py-0.5 font-mono text-[11px] hover:brightness-125 focus-visible:outline-2 focus-visible:outline-sky-400"
                style={{ color: r.hex, borderColor: r.hex + '55', backgroundColor: r.hex + '14' }}
              >
                <span aria-hidden="true">{r.badge}</span>
                {n}
                <span className="sr-only">{` ${label} ${n === 1 ? 'section' : 'sections'}`}</span>
              </a>
            ) : (
              <span
                title={`No sections for ${label}s yet`}
                className="inline-flex items-center gap-1 rounded-full border border-dashed px-2 py-0.5 font-mono text-[11px] text-ink-400"
                style={{ borderColor: r.hex + '66' }}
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

// The start page: every document with its size, date and comment count, a filter, the three
// audiences, and a form for a new document.
export function DocumentIndex() {
  const [docs, setDocs] = useState<DocMeta[]>([])
  const [counts, setCounts] = useState<Record<string, number>>({})
  const [search, setSearch] = useState('')
  const [missing, setMissing] = useState<RoleKey | null>(null)
  const [loading, setLoading] = useState(true)
  const [error, setError] = useState<Error | null>(null)
  const [busy, setBusy] = useState(false)
  const [title, setTitle] = useState('')
  const [markdown, setMarkdown] = useState(NEW_DOC_TEMPLATE)
  const banner = useRef<HTMLParagraphElement>(null)

  const load = useCallback(async () => {
    setLoading(true)
    setError(null)
    try {
      const list = (await api.listDocsDetailed())?.docs ?? []
      setDocs(list)
      setCounts(Object.fromEntries(list.map((d) => [d.slug, d.comments ?? 0])))
    } catch (err) {
      setError(err as Error)
    } finally {
      setLoading(false)
    }
  }, [])

  useEffect(() => {
    void load()
  }, [load])

  const shown = useMemo(() => {
    const needle = search.trim().toLowerCase()
    const wanted = missing === null ? docs : docs.filter((d) => lacks(d, missing))
    if (needle === '') return wanted
    return wanted.filter((d) => d.slug.toLowerCase().includes(needle) || d.title.toLowerCase().includes(needle))
  }, [docs, search, missing])

  const totalComments = Object.values(counts).reduce((a, b) => a + b, 0)
  const newSlug = slugify(title)

  const create = async (e: FormEvent) => {
    e.preventDefault()
    if (newSlug === '') return
    setBusy(true)
    try {
      // A new document never replaces one that exists under the same name.
      await api.saveDoc(newSlug, markdown, title.trim(), { create: true })
      setTitle('')
      setMarkdown(NEW_DOC_TEMPLATE)
      await load()
      navigate(readerPath(newSlug))
    } catch (err) {
      setError(err as Error)
      // The banner stands above the list, far from the form on small screens.
      requestAnimationFrame(() => banner.current?.scrollIntoView({ block: 'center', behavior: 'smooth' }))
    } finally {
      setBusy(false)
    }
  }

  return (
    <div className="space-y-8">
      <section>
        <h1 className="text-2xl font-semibold tracking-tight text-white sm:text-3xl">Documentation</h1>
        <p className="mt-2 max-w-3xl text-[15px] leading-relaxed text-ink-300">
          Flat-file Markdown served straight from{' '}
          <code className="rounded border border-ink-700 bg-ink-800 px-1.5 py-0.5 font-mono text-[13px] text-emerald-300">data/docs/</code>. Every page
          carries guidance for three isolated audiences, each with its own feedback badge.
        </p>
        <ul className="mt-5 grid gap-3 sm:grid-cols-3">
          {ROLES.map((r) => (
            <li key={r.role} className="rounded-xl border bg-ink-850 px-4 py-3" style={{ borderColor: r.hex + '44' }}>
              <RoleBadge role={r.role} />
              <p className="mt-2 text-sm text-ink-300">{r.description}</p>
            </li>
          ))}
        </ul>
      </section>

      <section aria-label="Documents" className="space-y-4">
        <div className="flex flex-wrap items-center gap-3">
          <label className="relative min-w-0 flex-1 basis-64">
            <span className="sr-only">Search documents</span>
            <Search className="pointer-events-none absolute top-1/2 left-3 size-4 -translate-y-1/2 text-ink-400" aria-hidden="true" />
            <input
              type="search"
              value={search}
              onChange={(e) => setSearch(e.target.value)}
              placeholder="Search documents…"
              className={`${field} pl-9`}
            />
          </label>
          <button type="button" onClick={() => void load()} className={secondaryButton}>
            <RefreshCw className={`size-4 ${loading ? 'animate-spin' : ''}`} aria-hidden="true" />
            Refresh
          </button>
          <p className="font-mono text-xs text-ink-300" aria-live="polite">
            {docs.length} docs · {totalComments} comments
          </p>
        </div>

        <div role="group" aria-label="Missing for" className="flex flex-wrap items-center gap-2 text-sm text-ink-300">
          <span aria-hidden="true">Missing for:</span>
          {ROLES.map((r) => {
            const on = missing === r.role
            return (
              <button
                key={r.role}
                type="button"
                aria-pressed={on}
                onClick={() => setMissing(on ? null : (r.role as RoleKey))}
                className={`inline-flex cursor-pointer items-center gap-1.5 rounded-full border px-2.5 py-0.5 text-xs transition-colors ${
                  on ? 'text-white' : 'border-ink-700 text-ink-300 hover:border-ink-600 hover:text-white'
                }`}
                style={on ? { borderColor: r.hex, backgroundColor: r.hex + '1f' } : undefined}
              >
                <span aria-hidden="true">{r.badge}</span>
                {r.label.toLowerCase()}s
              </button>
            )
          })}
        </div>

        {error && (
          <p ref={banner} role="alert" className="rounded-lg border border-red-500/40 bg-red-500/10 px-4 py-3 text-sm text-red-300">
            {error.message}
          </p>
        )}

        {loading && docs.length === 0 ? (
          <p className="animate-pulse py-10 text-center text-sm text-ink-300">Indexing data/docs…</p>
        ) : shown.length === 0 ? (
          <p className="rounded-xl border border-dashed border-ink-700 py-10 text-center text-sm text-ink-300">
            {missing !== null && search.trim() === ''
              ? `Every document has sections for ${missing}s.`
              : `No documents match “${search}”.`}
          </p>
        ) : (
          <ul className="grid gap-4 md:grid-cols-2">
            {shown.map((d) => (
              <li key={d.slug} className={`${card} flex flex-col transition-colors hover:border-ink-600`}>
                <button
                  type="button"
                  onClick={() => navigate(readerPath(d.slug))}
                  className="flex flex-1 cursor-pointer items-start gap-3 rounded-t-xl p-4 text-left focus-visible:outline-2 focus-visible:outline-sky-400"
                >
                  <span className="grid size-9 shrink-0 place-items-center rounded-lg border border-ink-700 bg-ink-800 text-sky-400">
                    <FileText className="size-[18px]" aria-hidden="true" />
                  </span>
                  <span className="min-w-0 flex-1">
                    <span className="block truncate text-base font-semibold text-white">{d.title}</span>
                    <span className="mt-0.5 block truncate font-mono text-xs text-ink-300">{d.slug}.md</span>
                    <span className="mt-3 flex flex-wrap items-center gap-x-4 gap-y-1 text-xs text-ink-300">
                      <span className="font-mono">{d.size} bytes</span>
                      <span>{new Date(d.modified).toLocaleDateString()}</span>
                      <span className="inline-flex items-center gap-1">
                        <MessageSquare className="size-3.5" aria-hidden="true" />
                        {counts[d.slug] ?? 0}
                        <span className="sr-only"> comments</span>
                      </span>
                    </span>
                  </span>
                </button>
                <div className="flex flex-wrap items-center gap-2 border-t border-ink-700 px-4 py-2.5">
                  <button type="button" onClick={() => navigate(readerPath(d.slug))} className="cursor-pointer text-sm text-sky-400 hover:text-sky-300">
                    Read
                  </button>
                  <span className="text-ink-600" aria-hidden="true">
                    ·
                  </span>
                  <button type="button" onClick={() => navigate(editorPath(d.slug))} className="cursor-pointer text-sm text-sky-400 hover:text-sky-300">
                    Edit
                  </button>
                  <AudienceMarks doc={d} />
                </div>
              </li>
            ))}
          </ul>
        )}

        {search.trim() !== '' && <ContentSearch query={search} />}
      </section>

      <section aria-labelledby="new-doc" className={`${card} p-5`}>
        <h2 id="new-doc" className="flex items-center gap-2 text-lg font-semibold text-white">
          <FilePlus className="size-5 text-sky-400" aria-hidden="true" />
          New document
        </h2>
        <p className="mt-1 text-sm text-ink-300">The server turns the title into a lower-case, hyphen-separated file name.</p>
        <form onSubmit={create} className="mt-4 space-y-3">
          <div className="flex flex-col gap-3 sm:flex-row sm:items-center">
            <input
              value={title}
              onChange={(e) => setTitle(e.target.value)}
              placeholder="Core Service API"
              aria-label="Document title"
              className={`${field} sm:max-w-sm`}
            />
            <p className="min-w-0 flex-1 truncate font-mono text-xs text-ink-300">
              → data/docs/<span className="text-emerald-300">{newSlug === '' ? '…' : newSlug}</span>.md
            </p>
            <button type="submit" disabled={busy || newSlug === ''} className={primaryButton}>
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
    </div>
  )
}
