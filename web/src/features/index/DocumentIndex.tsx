import { FilePlus, RefreshCw } from 'lucide-react'
import { useLayoutEffect, useMemo, useRef, useState } from 'react'
import { AudiencePicker, AUDIENCES, type AudienceChoice } from '../../components/AudiencePicker'
import { RoleBadge } from '../../components/RoleBadge'
import { secondaryButton } from '../../components/styles'
import { useConfig } from '../../hooks/useConfig'
import { useLoad } from '../../hooks/useLoad'
import { usePageTitle } from '../../hooks/usePageTitle'
import { api, describeError, type DocMeta } from '../../lib/api'
import { ROLES, type RoleKey } from '../../lib/roles'
import { releaseScroll, rememberedScroll, scrollBackTo } from '../../lib/routes'
import { ContentSearch } from './ContentSearch'
import { DocumentCard } from './DocumentCard'
import { NewDocumentForm } from './NewDocumentForm'
import { Busy } from '../../components/Busy'

// Whether `doc` lacks sections of its own for `role` (a document the server could not read
// counts as lacking them all).
const lacks = (doc: DocMeta, role: RoleKey) => !doc.audiences || doc.audiences[role] === 0

// The audiences as the index's filter names them: the documents lacking sections for users, ...
const MISSING: readonly AudienceChoice[] = AUDIENCES.map((c) => ({ value: c.value, label: `${c.label.toLowerCase()}s`, badge: c.badge, colour: c.colour }))

function MissingFilter({ missing, onChange }: { missing: RoleKey | null; onChange: (r: RoleKey | null) => void }) {
  return (
    <div className="flex flex-wrap items-center gap-2 text-sm text-ink-300">
      <span aria-hidden="true">Missing for:</span>
      <AudiencePicker kind="toggle" label="Missing for" choices={MISSING} value={missing} onChange={(r) => onChange(r === missing ? null : r)} />
    </div>
  )
}

// What stands where the cards would: loading, nothing stored yet, nothing matching.
function EmptyList({ loading, total, query, missing, canEdit }: { loading: boolean; total: number; query: string; missing: RoleKey | null; canEdit: boolean }) {
  const box = 'rounded-xl border border-dashed border-ink-700 px-4 py-10 text-center text-sm text-ink-300'
  if (loading) {
    return (
      <p className="py-10 text-center text-sm text-ink-300">
        <Busy>Indexing data/docs…</Busy>
      </p>
    )
  }
  if (total === 0) {
    return (
      <div className={box}>
        <p className="font-medium text-ink-100">No documents yet.</p>
        <p className="mt-1">
          {canEdit ? 'Create the first one below, or put Markdown files into ' : 'Put Markdown files into '}
          <code className="font-mono text-emerald-300">data/docs/</code> and press Refresh.
        </p>
        {canEdit && (
          <a href="#new-document" onClick={() => requestAnimationFrame(() => document.getElementById('new-doc-title')?.focus())} className={`${secondaryButton} mt-4`}>
            <FilePlus className="size-4" aria-hidden="true" />
            New document
          </a>
        )}
      </div>
    )
  }
  return <p className={box}>{missing !== null && query.trim() === '' ? `Every document has sections for ${missing}s.` : `No documents match “${query.trim()}”.`}</p>
}

// The page's heading, and the three audiences every document is written for.
function IndexIntro() {
  return (
    <section>
      <h1 className="text-2xl font-semibold tracking-tight text-ink-50 sm:text-3xl">Documentation</h1>
      <p className="mt-2 max-w-3xl text-[15px] leading-relaxed text-ink-300">
        Flat-file Markdown served straight from{' '}
        <code className="rounded border border-ink-700 bg-ink-800 px-1.5 py-0.5 font-mono text-[13px] text-emerald-300">data/docs/</code>. Every page
        carries guidance for three isolated audiences, each with its own feedback badge.
      </p>
      <ul className="mt-5 grid gap-3 sm:grid-cols-3">
        {ROLES.map((r) => (
          <li key={r.role} data-role={r.role} className="role-card rounded-xl border bg-ink-850 px-4 py-3">
            <RoleBadge role={r.role} />
            <p className="mt-2 text-sm text-ink-300">{r.description}</p>
          </li>
        ))}
      </ul>
    </section>
  )
}

// The start page: every document with its size, date and comment count, filtered by the
// header's search (whose text is in the address), the three audiences, and the form for a
// new document where the user may create one.
export function DocumentIndex({ query }: { query: string }) {
  const config = useConfig()
  const canEdit = config?.may_edit_docs ?? false
  const list = useLoad(async (signal) => (await api.listDocsDetailed(signal))?.docs ?? [], [])
  const [createError, setCreateError] = useState<Error | null>(null)
  const [missing, setMissing] = useState<RoleKey | null>(null)
  const banner = useRef<HTMLDivElement>(null)
  usePageTitle('Documentation')
  const docs = useMemo(() => list.data ?? [], [list.data])
  const loaded = list.data !== undefined
  const loading = list.loading
  const error = list.error ?? createError
  const load = async () => {
    setCreateError(null)
    await list.reload()
  }

  // Back to the index: where it was scrolled to, once the cards are there again.
  const restored = useRef(false)
  useLayoutEffect(() => {
    if (restored.current || !loaded || config === null) return
    restored.current = true
    const y = rememberedScroll()
    if (y !== null) scrollBackTo(y)
    else releaseScroll()
  }, [loaded, config])

  const shown = useMemo(() => {
    const needle = query.trim().toLowerCase()
    const wanted = missing === null ? docs : docs.filter((d) => lacks(d, missing))
    if (needle === '') return wanted
    return wanted.filter((d) => d.slug.toLowerCase().includes(needle) || d.title.toLowerCase().includes(needle))
  }, [docs, query, missing])
  const totalComments = docs.reduce((a, d) => a + (d.comments ?? 0), 0)

  const failed = (err: Error) => {
    setCreateError(err)
    // The banner stands above the list, far from the form on small screens.
    requestAnimationFrame(() => banner.current?.scrollIntoView({ block: 'center', behavior: 'smooth' }))
  }

  return (
    <div className="space-y-8">
      <IndexIntro />

      <section aria-label="Documents" className="space-y-4">
        <div className="flex flex-wrap items-center gap-3">
          <MissingFilter missing={missing} onChange={setMissing} />
          <button type="button" onClick={() => void load()} className={`${secondaryButton} ml-auto`}>
            <RefreshCw className={`size-4 ${loading ? 'animate-spin' : ''}`} aria-hidden="true" />
            Refresh
          </button>
          <p className="font-mono text-xs text-ink-300" aria-live="polite">
            {docs.length} docs · {totalComments} comments
          </p>
        </div>

        {error && (
          <div ref={banner} role="alert" className="flex flex-wrap items-center gap-3 rounded-lg border border-red-500/40 bg-red-500/10 px-4 py-3 text-sm text-red-300">
            <p className="min-w-0 flex-1 break-words">{describeError(error)}</p>
            <button type="button" onClick={() => void load()} className={secondaryButton}>
              Retry
            </button>
          </div>
        )}

        {shown.length === 0 ? (
          (loaded || !error) && <EmptyList loading={loading && !loaded} total={docs.length} query={query} missing={missing} canEdit={canEdit} />
        ) : (
          <ul className="grid gap-4 md:grid-cols-2">
            {shown.map((d) => (
              <DocumentCard key={d.slug} doc={d} comments={d.comments ?? 0} canEdit={canEdit} />
            ))}
          </ul>
        )}

        {query.trim() !== '' && <ContentSearch query={query} />}
      </section>

      {canEdit && <NewDocumentForm onCreated={load} onError={failed} />}
    </div>
  )
}
