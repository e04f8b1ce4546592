import { roleInfo } from '../lib/roles'

interface Props {
  role: string
  size?: 'sm' | 'md'
  showLabel?: boolean
}

// A pill in the audience's colour (the style sheet's, per theme): its badge, its label when
// asked for.
export function RoleBadge({ role, size = 'md', showLabel = true }: Props) {
  const info = roleInfo(role)
  return (
    <span
      data-role={info.description ? info.role : 'other'}
      className={`role-chip inline-flex shrink-0 items-center gap-1 rounded-full border px-2 py-0.5 leading-4 font-medium ${size === 'sm' ? 'text-[11px]' : 'text-xs'}`}
      title={info.label}
    >
      <span aria-hidden="true">{info.badge}</span>
      {showLabel && <span aria-hidden="true">{info.label}</span>}
      <span className="sr-only">{info.label}</span>
    </span>
  )
}
