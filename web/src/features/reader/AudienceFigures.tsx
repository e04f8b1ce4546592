import { Clock, MessageSquare } from 'lucide-react'
import { RoleBadge } from '../../components/RoleBadge'
import { card } from '../../components/styles'
import { useLoad } from '../../hooks/useLoad'
import { api, describeError } from '../../lib/api'
import { roleInfo, type RoleKey } from '../../lib/roles'
import { Busy } from '../../components/Busy'

// What the chosen audience has said about the document: its number of comments and when the
// latest came (the server's figures for that audience alone).
export function AudienceFigures({ slug, audience }: { slug: string; audience: RoleKey }) {
  const stats = useLoad((signal) => api.docStats(slug, audience, signal), [slug, audience])
  const error = stats.error ? describeError(stats.error) : ''
  const figures = stats.loading ? null : stats.data

  const label = roleInfo(audience).label.toLowerCase()
  return (
    <section aria-label={`Feedback from ${label}s`} className={`${card} flex items-center gap-3 px-4 py-3 text-sm`}>
      <RoleBadge role={audience} size="sm" />
      <div className="min-w-0 flex-1 text-ink-300" aria-live="polite">
        {error ? (
          <span className="text-red-300">{error}</span>
        ) : !figures ? (
          <Busy>Counting {label} feedback…</Busy>
        ) : figures.total === 0 ? (
          <span>No {label} feedback yet.</span>
        ) : (
          <span className="flex flex-wrap items-center gap-x-3 gap-y-0.5">
            <span className="inline-flex items-center gap-1 text-ink-200">
              <MessageSquare className="size-3.5" aria-hidden="true" />
              {figures.total} {figures.total === 1 ? 'comment' : 'comments'}
            </span>
            {figures.latest_at && (
              <span className="inline-flex items-center gap-1">
                <Clock className="size-3.5" aria-hidden="true" />
                latest <time dateTime={figures.latest_at}>{new Date(figures.latest_at).toLocaleString()}</time>
              </span>
            )}
          </span>
        )}
      </div>
    </section>
  )
}
