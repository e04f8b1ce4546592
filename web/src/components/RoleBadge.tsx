import { roleInfo } from '../lib/roles'

interface Props {
  role: string
  size?: 'sm' | 'md'
  showLabel?: boolean
}

// A pill in the audience's colour: its badge, its label when asked for.
export function RoleBadge({ role, size = 'md', showLabel = true }: Props) {
  const info = roleInfo(role)
  return (
    <span
      className={`inline-flex shrink-0 items-center gap-1 rounded-full border px-2 py-0.5 leading-4 font-medium ${size === 'sm' ? 'text-[11px]' : 'text-xs'}`}
      style={{ color: info.hex, borderColor: info.hex + '55', backgroundColor: info.hex + '14' }}
      title={info.label}
    >
      <span aria-hidden="true">{info.badge}</span>
      {showLabel && <span aria-hidden="true">{info.label}</span>}
      <span className="sr-only">{info.label}</span>
    </span>
  )
}
