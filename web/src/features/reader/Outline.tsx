import { ChevronDown, MessageSquare } from 'lucide-react'
import { useRef, type MouseEvent } from 'react'
import { RoleBadge } from '../../components/RoleBadge'
import type { Part } from '../../lib/document'
import { isRoleKey, type RoleKey } from '../../lib/roles'
import { isPlainClick, readerPath } from '../../lib/routes'

export interface OutlineEntry {
  part: Part
  view: RoleKey // the view that shows the section
}

interface ListProps {
  slug: string
  entries: OutlineEntry[]
  audience: RoleKey
  current: string | null // the fragment of the section in view
  onOpen: (entry: OutlineEntry) => void
}

// The sections of the document, each marked by its audience's badge (or the shared mark), as
// links to the view that shows it, at the section.
function OutlineList({ slug, entries, audience, current, onOpen }: ListProps) {
  return (
    <ol className="space-y-0.5">
      {entries.map((entry) => {
        const { part, view } = entry
        const here = current === part.id && view === audience
        const open = (e: MouseEvent) => {
          if (!isPlainClick(e)) return
          e.preventDefault()
          onOpen(entry)
        }
        return (
          <li key={part.id} className="text-sm">
            <a
              href={readerPath(slug, view) + '#' + part.id}
              onClick={open}
              aria-current={here ? 'location' : undefined}
              className={`group flex items-start gap-2 rounded-md border-l-2 px-2 py-1 focus-visible:outline-2 focus-visible:outline-sky-400 ${
                here ? 'border-sky-400 bg-ink-800 text-ink-50' : 'border-transparent hover:bg-ink-800/60'
              }`}
            >
              {isRoleKey(part.role) ? (
                <RoleBadge role={part.role} size="sm" showLabel={false} />
              ) : (
                <span role="img" aria-label="Shared section" className="inline-grid w-[30px] shrink-0 place-items-center text-ink-300">
                  ○
                </span>
              )}
              <span className={`min-w-0 break-words group-hover:underline ${part.role === audience || part.role === 'common' ? 'text-ink-100' : 'text-ink-300'}`}>
                {part.title}
              </span>
            </a>
          </li>
        )
      })}
    </ol>
  )
}

// On wide screens: a column that stays in view beside the document.
export function OutlineColumn(props: ListProps) {
  return (
    <nav aria-labelledby="outline-heading" className="outline-column sticky top-20 max-h-[calc(100vh-6rem)] overflow-y-auto pr-1 print:hidden">
      <h2 id="outline-heading" className="px-2 pb-2 text-xs font-semibold tracking-wider text-ink-300 uppercase">
        On this page
      </h2>
      <OutlineList {...props} />
    </nav>
  )
}

// On narrower screens: a bar that stays under the header, with the outline folded into an
// "On this page" control and, where the feedback stands below the document, a way to it.
export function OutlineBar(props: ListProps & { onFeedback?: () => void; showOutline: boolean }) {
  const details = useRef<HTMLDetailsElement>(null)
  const current = props.entries.find((e) => e.part.id === props.current && e.view === props.audience)
  return (
    <div className="outline-bar sticky top-14 z-20 -mx-3 flex items-start gap-2 border-b border-ink-800 bg-ink-900/95 px-3 py-2 backdrop-blur sm:-mx-6 sm:px-6 print:hidden">
      {props.showOutline && (
        <details ref={details} className="group min-w-0 flex-1">
          <summary className="flex cursor-pointer list-none items-center gap-2 rounded-md border border-ink-700 bg-ink-850 px-3 py-1.5 text-sm text-ink-100 focus-visible:outline-2 focus-visible:outline-sky-400 [&::-webkit-details-marker]:hidden">
            <span className="shrink-0 font-medium">On this page</span>
            {current && <span className="min-w-0 truncate text-ink-300">· {current.part.title}</span>}
            <ChevronDown className="ml-auto size-4 shrink-0 transition-transform group-open:rotate-180" aria-hidden="true" />
          </summary>
          <nav aria-label="On this page" className="mt-2 max-h-[60vh] overflow-y-auto rounded-md border border-ink-700 bg-ink-850 p-1.5">
            <OutlineList
              {...props}
              onOpen={(entry) => {
                details.current?.removeAttribute('open')
                props.onOpen(entry)
              }}
            />
          </nav>
        </details>
      )}
      {props.onFeedback && (
        <button
          type="button"
          onClick={props.onFeedback}
          className="ml-auto inline-flex shrink-0 cursor-pointer items-center gap-1.5 rounded-md border border-ink-700 bg-ink-850 px-3 py-1.5 text-sm text-ink-100 hover:bg-ink-800 focus-visible:outline-2 focus-visible:outline-sky-400 lg:hidden"
        >
          <MessageSquare className="size-4" aria-hidden="true" />
          Leave feedback
        </button>
      )}
    </div>
  )
}
