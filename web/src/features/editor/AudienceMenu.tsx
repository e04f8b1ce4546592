import { useEffect, useRef } from 'react'
import { ROLES, type RoleKey } from '../../lib/roles'

interface Props {
  // Where the chip stands, relative to the menu's positioned container.
  at: { left: number; top: number }
  current: RoleKey | null // the heading's marker, or null when the keywords decide
  keywordLabel: string // what the keywords decide for this heading
  onChoose: (audience: RoleKey | null) => void
  onClose: () => void
}

// The choice of a section's audience, opened from its chip in the visual area.
export function AudienceMenu({ at, current, keywordLabel, onChoose, onClose }: Props) {
  const menu = useRef<HTMLDivElement>(null)
  useEffect(() => {
    menu.current?.querySelector<HTMLElement>('[aria-checked="true"]')?.focus()
    const away = (e: MouseEvent) => {
      if (!menu.current?.contains(e.target as Node)) onClose()
    }
    document.addEventListener('mousedown', away)
    return () => document.removeEventListener('mousedown', away)
  }, [onClose])

  const items: { value: RoleKey | null; label: string }[] = [
    { value: null, label: `By keywords (${keywordLabel})` },
    ...ROLES.map((r) => ({ value: r.role, label: `${r.badge} ${r.label}` })),
  ]
  const keys = (e: React.KeyboardEvent) => {
    const all = Array.from(menu.current?.querySelectorAll<HTMLElement>('[role="menuitemradio"]') ?? [])
    const i = all.indexOf(document.activeElement as HTMLElement)
    if (e.key === 'Escape') {
      e.preventDefault()
      onClose()
    } else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault()
      all[(i + (e.key === 'ArrowDown' ? 1 : all.length - 1)) % all.length]?.focus()
    }
  }
  return (
    <div
      ref={menu}
      role="menu"
      aria-label="Section audience"
      onKeyDown={keys}
      className="absolute z-30 w-56 rounded-lg border border-ink-700 bg-ink-850 p-1 shadow-xl"
      style={{ left: at.left, top: at.top }}
    >
      {items.map((item) => (
        <button
          key={item.value ?? 'keywords'}
          type="button"
          role="menuitemradio"
          aria-checked={item.value === current}
          onClick={() => onChoose(item.value)}
          className="block w-full cursor-pointer rounded-md px-2.5 py-1.5 text-left text-sm text-ink-200 hover:bg-ink-800 hover:text-ink-50 focus-visible:bg-ink-800 focus-visible:outline-2 focus-visible:outline-sky-400 aria-checked:font-semibold aria-checked:text-ink-50"
        >
          {item.label}
        </button>
      ))}
    </div>
  )
}
