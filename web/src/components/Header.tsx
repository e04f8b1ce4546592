import { BookOpen, Search } from 'lucide-react'
import { type FormEvent } from 'react'
import { ROLES } from '../lib/roles'
import { navigate } from '../lib/routes'
import { LinkTo } from './LinkTo'
import { RoleBadge } from './RoleBadge'
import { ThemeToggle } from './ThemeToggle'

interface Props {
  query: string
  onQuery: (q: string) => void
  onIndex: boolean
}

// The bar on every page: home, the document search (which filters the index as you type, and
// from any other page opens the index with the query), the audiences, the theme and account.
export function Header({ query, onQuery, onIndex }: Props) {
  const submit = (e: FormEvent) => {
    e.preventDefault()
    if (!onIndex) navigate(query.trim() ? '/?q=' + encodeURIComponent(query.trim()) : '/')
  }
  return (
    <header className="site-header sticky top-0 z-30 border-b border-ink-800 bg-ink-950/80 backdrop-blur-md">
      <div className="mx-auto flex h-14 max-w-7xl items-center gap-2 px-3 sm:gap-4 sm:px-6">
        <LinkTo to="/" plain className="flex shrink-0 items-center gap-2.5 rounded-md focus-visible:outline-2 focus-visible:outline-sky-400">
          <span className="grid size-7 place-items-center rounded-md bg-sky-500 font-mono text-[13px] font-bold text-ink-950" aria-hidden="true">
            pe
          </span>
          <span className="hidden text-[15px] font-semibold tracking-tight text-ink-50 min-[420px]:inline">pellor</span>
          <span className="sr-only min-[420px]:hidden">pellor</span>
        </LinkTo>
        <span className="hidden text-sm text-ink-300 xl:inline">flat-file documentation &amp; feedback</span>
        <form role="search" onSubmit={submit} className="relative min-w-0 flex-1 sm:max-w-sm">
          <Search className="pointer-events-none absolute top-1/2 left-2.5 size-4 -translate-y-1/2 text-ink-400" aria-hidden="true" />
          <input
            type="search"
            value={query}
            onChange={(e) => onQuery(e.target.value)}
            placeholder="Search documents…"
            aria-label="Search documents"
            className="w-full rounded-md border border-ink-700 bg-ink-900 py-1.5 pr-2 pl-8 text-sm text-ink-100 placeholder:text-ink-400 focus:border-sky-500 focus:ring-2 focus:ring-sky-500/30 focus:outline-none"
          />
        </form>
        <div className="ml-auto flex shrink-0 items-center gap-2 sm:gap-3">
          <div className="hidden items-center gap-1.5 lg:flex">
            {ROLES.map((r) => (
              <RoleBadge key={r.role} role={r.role} size="sm" />
            ))}
          </div>
          <ThemeToggle />
          <LinkTo
            to="/"
            plain
            className="inline-flex items-center gap-1.5 rounded-md border border-ink-700 px-2.5 py-2 text-sm text-ink-200 hover:border-ink-600 hover:bg-ink-800 hover:text-ink-50 focus-visible:outline-2 focus-visible:outline-sky-400 sm:py-1.5"
          >
            <BookOpen className="size-4" aria-hidden="true" />
            <span className="sr-only sm:not-sr-only">Index</span>
          </LinkTo>
          <div data-account-menu="" />
        </div>
      </div>
    </header>
  )
}
