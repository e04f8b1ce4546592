import { BookOpen } from 'lucide-react'
import { ROLES } from '../lib/roles'
import { navigate } from '../lib/routes'
import { RoleBadge } from './RoleBadge'

export function Header() {
  return (
    <header className="sticky top-0 z-30 border-b border-ink-800 bg-ink-950/80 backdrop-blur-md">
      <div className="mx-auto flex h-14 max-w-7xl items-center gap-4 px-4 sm:px-6">
        <button type="button" onClick={() => navigate('/')} className="flex cursor-pointer items-center gap-2.5">
          <span className="grid size-7 place-items-center rounded-md bg-sky-500 font-mono text-[13px] font-bold text-ink-950" aria-hidden="true">
            pe
          </span>
          <span className="text-[15px] font-semibold tracking-tight text-white">pellor</span>
        </button>
        <span className="hidden text-sm text-ink-300 md:inline">flat-file documentation &amp; feedback</span>
        <div className="ml-auto flex items-center gap-3">
          <div className="hidden items-center gap-1.5 lg:flex">
            {ROLES.map((r) => (
              <RoleBadge key={r.role} role={r.role} size="sm" />
            ))}
          </div>
          <button
            type="button"
            onClick={() => navigate('/')}
            className="inline-flex cursor-pointer items-center gap-1.5 rounded-md border border-ink-700 px-2.5 py-1.5 text-sm text-ink-200 hover:border-ink-600 hover:bg-ink-800 hover:text-white"
          >
            <BookOpen className="size-4" aria-hidden="true" />
            Index
          </button>
          <div data-account-menu="" />
        </div>
      </div>
    </header>
  )
}
