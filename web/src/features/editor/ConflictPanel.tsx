import { diffLines } from 'diff'
import { AlertTriangle } from 'lucide-react'
import { useMemo } from 'react'
import { secondaryButton } from '../../components/styles'

interface Props {
  mine: string
  stored: string
  onKeepMine: () => void
  onTakeStored: () => void
}

// Shown when a save was refused because the document changed since it was opened: what the
// stored text has that the user's has not, and the other way round, and the two ways on.
export function ConflictPanel({ mine, stored, onKeepMine, onTakeStored }: Props) {
  const parts = useMemo(() => diffLines(stored, mine), [stored, mine])
  return (
    <section aria-labelledby="conflict-heading" className="border-b border-amber-500/40 bg-amber-500/5 p-4">
      <h2 id="conflict-heading" className="flex items-center gap-2 text-sm font-semibold text-amber-300">
        <AlertTriangle className="size-4" aria-hidden="true" />
        Someone saved this document after you opened it
      </h2>
      <p className="mt-1 text-sm text-ink-300">
        Lines only in the stored text are marked −, lines only in yours +. Keep your text to save it over theirs, or load theirs.
      </p>
      <pre aria-label="Changes from the stored text to yours" tabIndex={0} className="mt-3 max-h-72 overflow-auto rounded-md border border-ink-700 bg-ink-950 p-3 font-mono text-xs leading-relaxed">
        {parts.map((p, i) => {
          const sign = p.added ? '+' : p.removed ? '−' : ' '
          const lines = p.value.replace(/\n$/, '').split('\n')
          // Long unchanged stretches are cut to their ends.
          const shown = !p.added && !p.removed && lines.length > 6 ? [...lines.slice(0, 2), '…', ...lines.slice(-2)] : lines
          return (
            <span key={i} className={`block ${p.added ? 'diff-added' : p.removed ? 'diff-removed' : 'text-ink-300'}`}>
              {shown.map((l) => `${sign} ${l}`).join('\n')}
            </span>
          )
        })}
      </pre>
      <div className="mt-3 flex flex-wrap gap-2">
        <button type="button" onClick={onKeepMine} className={secondaryButton}>
          Keep my text
        </button>
        <button type="button" onClick={onTakeStored} className={secondaryButton}>
          Load the stored text
        </button>
      </div>
    </section>
  )
}
