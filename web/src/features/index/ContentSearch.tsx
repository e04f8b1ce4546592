import { TextSearch } from 'lucide-react'
import { useState } from 'react'
import { AudiencePicker, AUDIENCES, type AudienceChoice } from '../../components/AudiencePicker'
import { RoleBadge } from '../../components/RoleBadge'
import { card } from '../../components/styles'
import { useLoad } from '../../hooks/useLoad'
import { api, describeError } from '../../lib/api'
import { isRoleKey, type RoleKey } from '../../lib/roles'
import { followLink, readerPath } from '../../lib/routes'
import { shownHeading, snippetParts } from '../../lib/search'
import { Busy } from '../../components/Busy'

// Waits this long after the last key before asking the server.
const DEBOUNCE_MS = 250

// Every audience's sections, or one audience's view.
const SEARCHED: readonly AudienceChoice<RoleKey | ''>[] = [{ value: '', label: 'All audiences', colour: 'any' }, ...AUDIENCES]

// The sections whose text matches the index's search, best first, for every audience or one;
// a result opens the reader on that audience, at the section.
export function ContentSearch({ query }: { query: string }) {
  const [audience, setAudience] = useState<RoleKey | ''>('')
  const q = query.trim()
  const found = useLoad(async (signal) => (await api.searchContent(q, audience, signal))?.results ?? [], [q, audience], { delay: DEBOUNCE_MS })
  const hits = found.loading ? undefined : found.data
  const error = found.error ? describeError(found.error) : ''

  return (
    <section aria-labelledby="content-search" className="space-y-3 pt-2">
      <div className="flex flex-wrap items-center gap-3">
        <h2 id="content-search" className="flex items-center gap-2 text-base font-semibold text-ink-50">
          <TextSearch className="size-4 text-sky-400" aria-hidden="true" />
          Search in content
        </h2>
        <AudiencePicker kind="radio" label="Search the sections of" choices={SEARCHED} value={audience} onChange={setAudience} />
      </div>

      {error ? (
        <p role="alert" className="text-sm text-red-300">
          {error}
        </p>
      ) : !hits ? (
        <p className="text-sm text-ink-300">
          <Busy>Searching the sections…</Busy>
        </p>
      ) : hits.length === 0 ? (
        <p className="text-sm text-ink-300">No section mentions “{q}”.</p>
      ) : (
        <ol aria-label="Sections found" className="space-y-2">
          {hits.map((h) => {
            // A shared section opens in the view searched, or the default one.
            const view = isRoleKey(h.audience) ? h.audience : audience || 'user'
            const path = readerPath(h.slug, view)
            const heading = shownHeading(h.heading)
            return (
              <li key={`${h.slug}#${h.section}`}>
                <a
                  href={path}
                  onClick={(e) => followLink(e, path, { section: h.section })}
                  className={`${card} block px-4 py-3 transition-colors hover:border-ink-600 focus-visible:outline-2 focus-visible:outline-sky-400`}
                >
                  <span className="flex flex-wrap items-center gap-2">
                    <span className="font-semibold text-ink-50">{h.title}</span>
                    {heading && <span className="text-ink-300">› {heading}</span>}
                    {isRoleKey(h.audience) ? (
                      <RoleBadge role={h.audience} size="sm" />
                    ) : (
                      <span className="rounded-full border border-ink-600 px-2 py-0.5 text-[11px] text-ink-300">Shared</span>
                    )}
                  </span>
                  <span className="mt-1 block text-sm leading-relaxed text-ink-300">
                    {snippetParts(h.snippet).map((p, i) =>
                      p.mark ? (
                        <mark key={i} className="rounded-sm bg-amber-400/25 px-0.5 text-amber-100">
                          {p.text}
                        </mark>
                      ) : (
                        <span key={i}>{p.text}</span>
                      ),
                    )}
                  </span>
                </a>
              </li>
            )
          })}
        </ol>
      )}
    </section>
  )
}
