import { AlertTriangle, Clock, FileText, Link as LinkIcon, MessageSquare, Pencil, Trash2 } from 'lucide-react'
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent, type MouseEvent } from 'react'
import { RoleBadge } from '../../components/RoleBadge'
import { card, dangerButton, secondaryButton } from '../../components/styles'
import { api, type Comment, type Doc } from '../../lib/api'
import { focusableScrollers, renderMarkdown, resolveDocLink } from '../../lib/markdown'
import { ROLES, type RoleKey } from '../../lib/roles'
import { audienceOf, editorPath, navigate, onNavigate, readerPath, replaceAddress } from '../../lib/routes'
import { audienceMarkdown, markdownBefore, parseSegments, splitSections } from '../../lib/segments'
import { FeedbackPanel } from '../feedback/FeedbackPanel'
import { AudienceFigures } from './AudienceFigures'

// The query of an audience's view: none for the default view.
const viewQuery = (audience: RoleKey) => (audience === 'user' ? '' : '?audience=' + audience)

// The section a reader opened from a content search is to show first (its history entry's state).
function sectionToShow(): number | null {
  const section = (window.history.state as { section?: unknown } | null)?.section
  return typeof section === 'number' ? section : null
}

// The reader: one document for one chosen audience, its outline, and the feedback beside it.
// The address carries the audience (?audience=operator; none for users), so it always names
// the view on screen and can be shared.
export function DocumentView({ slug }: { slug: string }) {
  const [doc, setDoc] = useState<Doc | null>(null)
  const [comments, setComments] = useState<Comment[]>([])
  const [audience, setAudience] = useState<RoleKey>(() => audienceOf(window.location.search))
  const [loading, setLoading] = useState(true)
  const [error, setError] = useState<Error | null>(null)

  const load = useCallback(async () => {
    setLoading(true)
    setError(null)
    try {
      const [d, c] = await Promise.all([api.getDoc(slug), api.listComments(slug)])
      setDoc(d)
      setComments(c?.comments ?? [])
    } catch (err) {
      setError(err as Error)
      setDoc(null)
    } finally {
      setLoading(false)
    }
  }, [slug])

  useEffect(() => {
    void load()
  }, [load])

  // The address names the view on screen: an unknown audience shows (and says) the default.
  useEffect(() => {
    if (window.location.search !== viewQuery(audience)) replaceAddress(window.location.pathname + viewQuery(audience))
  }, [audience])
  // Back and forward between views of this document, and links from it to itself.
  useEffect(() => {
    const follow = () => setAudience(audienceOf(window.location.search))
    const stop = onNavigate(follow)
    window.addEventListener('popstate', follow)
    return () => {
      stop()
      window.removeEventListener('popstate', follow)
    }
  }, [])

  // A reload (after a comment was posted or deleted) replaces the page by its loading text for
  // a moment; put the reader back where it was.
  const scrollBack = useRef<number | null>(null)
  const reload = useCallback(() => {
    scrollBack.current = window.scrollY
    void load()
  }, [load])
  useLayoutEffect(() => {
    if (!loading && scrollBack.current !== null) {
      window.scrollTo(0, scrollBack.current)
      scrollBack.current = null
    }
  }, [loading])

  const outline = useMemo(() => parseSegments(doc?.content).order, [doc])
  // The part of the document (segments.splitSections) each outline entry heads.
  const outlineParts = useMemo(
    () =>
      splitSections(doc?.content)
        .map((s, i) => (s.heading === null ? -1 : i))
        .filter((i) => i >= 0),
    [doc],
  )
  const html = useMemo(() => renderMarkdown(audienceMarkdown(doc?.content ?? '', audience)), [doc, audience])
  const article = useRef<HTMLElement>(null)
  useEffect(() => focusableScrollers(article.current), [html, loading])

  // Scrolls the view of `view` (on screen) to the start of part `index`; false when that view
  // does not show it.
  const showPart = useCallback(
    (index: number, view: RoleKey): boolean => {
      const body = article.current
      const before = doc ? markdownBefore(doc.content, view, index) : null
      if (!body || before === null) return false
      // The part starts at the first level-2 heading after what the view shows before it.
      const probe = document.createElement('div')
      probe.innerHTML = renderMarkdown(before)
      const heading = before === '' ? null : body.querySelectorAll('h2')[probe.querySelectorAll('h2').length]
      ;(heading ?? body).scrollIntoView({ block: 'start' })
      return true
    },
    [doc],
  )
  // Opened from a content search: go to the section found, once.
  const pending = useRef<number | null>(sectionToShow())
  useLayoutEffect(() => {
    if (loading || pending.current === null) return
    showPart(pending.current, audience)
    pending.current = null
  }, [loading, audience, showPart])

  if (loading) {
    return <p className="animate-pulse py-16 text-center text-sm text-ink-300">Loading {slug}…</p>
  }

  if (error || !doc) {
    return (
      <div className={`${card} mx-auto mt-8 max-w-xl p-8 text-center`}>
        <AlertTriangle className="mx-auto size-8 text-amber-400" aria-hidden="true" />
        <h1 className="mt-3 text-lg font-semibold text-white">Document not available</h1>
        <p className="mt-2 text-sm break-words text-ink-300">{error?.message || `No Markdown file is stored for “${slug}”.`}</p>
        <button type="button" onClick={() => navigate('/')} className={`${secondaryButton} mt-5`}>
          Back to index
        </button>
      </div>
    )
  }

  const chosen = ROLES.find((r) => r.role === audience)!

  const choose = (role: RoleKey) => {
    setAudience(role)
    replaceAddress(window.location.pathname + viewQuery(role))
  }

  const followLinks = (e: MouseEvent) => {
    if (e.defaultPrevented) return
    const link = (e.target as Element).closest('a')
    if (!link || !e.currentTarget.contains(link)) return
    const target = resolveDocLink(link.getAttribute('href'), doc.slug)
    if (target) {
      e.preventDefault()
      navigate(readerPath(target))
    }
  }

  const copyLink = () => {
    void navigator.clipboard?.writeText(window.location.origin + readerPath(doc.slug, audience)).catch(() => {})
  }

  const remove = async () => {
    if (!window.confirm(`Permanently delete “${slug}” and its feedback?`)) return
    try {
      await api.deleteDoc(slug)
      navigate('/')
    } catch (err) {
      setError(err as Error)
    }
  }

  // Arrow keys move between the audience tabs.
  const tabKeys = (e: KeyboardEvent) => {
    const step = e.key === 'ArrowRight' ? 1 : e.key === 'ArrowLeft' ? -1 : 0
    if (step === 0) return
    e.preventDefault()
    const i = (ROLES.findIndex((r) => r.role === audience) + step + ROLES.length) % ROLES.length
    choose(ROLES[i].role as RoleKey)
    document.getElementById(`audience-tab-${ROLES[i].role}`)?.focus()
  }

  return (
    <div className="grid gap-6 lg:grid-cols-[minmax(0,1fr)_380px]">
      <div className="min-w-0 space-y-5" onClick={followLinks}>
        <nav aria-label="Breadcrumb" className="flex items-center gap-2 text-sm text-ink-300">
          <button type="button" onClick={() => navigate('/')} className="cursor-pointer text-sky-400 hover:text-sky-300">
            All documents
          </button>
          <span aria-hidden="true">/</span>
          <span className="truncate font-mono text-ink-200">{doc.slug}</span>
        </nav>

        <header className={`${card} flex flex-col gap-4 p-5 sm:flex-row sm:items-start`}>
          <div className="min-w-0 flex-1">
            <h1 className="text-2xl font-semibold tracking-tight break-words text-white">{doc.title}</h1>
            <p className="mt-2 flex flex-wrap items-center gap-x-4 gap-y-1 text-xs text-ink-300">
              <span className="inline-flex items-center gap-1.5 font-mono">
                <FileText className="size-3.5" aria-hidden="true" />
                {doc.size} bytes
              </span>
              <span className="inline-flex items-center gap-1.5">
                <Clock className="size-3.5" aria-hidden="true" />
                {new Date(doc.modified).toLocaleString()}
              </span>
              <span className="inline-flex items-center gap-1.5">
                <MessageSquare className="size-3.5" aria-hidden="true" />
                {comments.length} comments
              </span>
            </p>
          </div>
          <div className="flex shrink-0 items-center gap-2">
            <button type="button" onClick={() => navigate(editorPath(doc.slug))} className={secondaryButton}>
              <Pencil className="size-3.5" aria-hidden="true" />
              Edit
            </button>
            <button type="button" onClick={copyLink} className={secondaryButton}>
              <LinkIcon className="size-3.5" aria-hidden="true" />
              Link
            </button>
            <button type="button" onClick={() => void remove()} aria-label="Delete document" title="Delete document" className={dangerButton}>
              <Trash2 className="size-4" aria-hidden="true" />
            </button>
          </div>
        </header>

        <div>
          <div role="tablist" aria-label="Audience" className="flex flex-wrap gap-2" onKeyDown={tabKeys}>
            {ROLES.map((r) => {
              const on = r.role === audience
              return (
                <button
                  key={r.role}
                  id={`audience-tab-${r.role}`}
                  type="button"
                  role="tab"
                  aria-selected={on}
                  aria-controls="audience-view"
                  tabIndex={on ? 0 : -1}
                  onClick={() => choose(r.role as RoleKey)}
                  className={`inline-flex cursor-pointer items-center gap-2 rounded-lg border px-3.5 py-2 text-sm font-medium transition-colors ${
                    on ? 'text-white' : 'border-ink-700 text-ink-300 hover:border-ink-600 hover:text-white'
                  }`}
                  style={on ? { borderColor: r.hex, backgroundColor: r.hex + '1f' } : undefined}
                >
                  <span aria-hidden="true">{r.badge}</span>
                  {r.label}
                </button>
              )
            })}
          </div>
          <p className="mt-3 text-sm text-ink-300">
            Showing the {chosen.label.toLowerCase()} view — {chosen.description.toLowerCase()}.
          </p>
        </div>

        {outline.length > 1 && (
          <nav aria-labelledby="outline-heading" className={`${card} px-5 py-4`}>
            <h2 id="outline-heading" className="text-xs font-semibold tracking-wider text-ink-300 uppercase">
              Outline
            </h2>
            <ol className="mt-2.5 space-y-1.5">
              {outline.map((entry, i) => {
                // A line leads to the view that shows its section: its audience's, or (shared) this one.
                const view = entry.role === 'common' ? audience : entry.role
                const open = (e: MouseEvent) => {
                  if (e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return
                  e.preventDefault()
                  choose(view)
                  // After the view of the chosen audience is on screen.
                  requestAnimationFrame(() => showPart(outlineParts[i], view))
                }
                return (
                  <li key={i} className="text-sm">
                    <a href={readerPath(doc.slug, view)} onClick={open} className="group flex items-center gap-2.5 rounded focus-visible:outline-2 focus-visible:outline-sky-400">
                      {entry.role === 'common' ? (
                        <span role="img" aria-label="Shared section" className="inline-grid w-[34px] shrink-0 place-items-center text-ink-400">
                          ○
                        </span>
                      ) : (
                        <RoleBadge role={entry.role} size="sm" showLabel={false} />
                      )}
                      <span className={`min-w-0 break-words group-hover:underline ${entry.role === audience ? 'font-medium text-white' : 'text-ink-300'}`}>{entry.heading}</span>
                    </a>
                  </li>
                )
              })}
            </ol>
          </nav>
        )}

        <article
          ref={article}
          id="audience-view"
          role="tabpanel"
          aria-labelledby={`audience-tab-${audience}`}
          className={`${card} md-body px-5 py-6 sm:px-8 sm:py-7`}
          dangerouslySetInnerHTML={{ __html: html }}
        />
      </div>

      <aside className="min-w-0 space-y-4 lg:sticky lg:top-20 lg:self-start">
        <AudienceFigures slug={doc.slug} audience={audience} />
        <FeedbackPanel slug={doc.slug} comments={comments} onReload={reload} />
      </aside>
    </div>
  )
}
