import { useState, type KeyboardEvent, type MouseEvent, type RefObject } from 'react'
import type { RoleKey } from '../../lib/roles'
import { setChipAudience } from '../../lib/visual'

export type ChipMenu = { chip: HTMLElement; at: { left: number; top: number } }

const MENU_WIDTH = 232

// The visual area's clickable parts: a section's chip opens the choice of its audience (by
// click, or Enter and Space on the focused chip), a task box ticks and unticks. `sync` runs
// after each change.
export function useChipMenu(frame: RefObject<HTMLElement | null>, sync: () => void) {
  const [menu, setMenu] = useState<ChipMenu | null>(null)

  const open = (chip: HTMLElement) => {
    const box = frame.current!.getBoundingClientRect()
    const at = chip.getBoundingClientRect()
    setMenu({ chip, at: { left: Math.max(0, Math.min(at.left - box.left, box.width - MENU_WIDTH)), top: at.bottom - box.top + 4 } })
  }
  const onClick = (e: MouseEvent) => {
    const target = e.target as Element
    const chip = target.closest<HTMLElement>('[data-chip]')
    if (chip) return open(chip)
    const task = target.closest('.task-box')
    if (task) {
      task.classList.toggle('task-done')
      sync()
    }
  }
  const onKeyDown = (e: KeyboardEvent) => {
    const chip = (e.target as Element).closest<HTMLElement>('[data-chip]')
    if (chip && (e.key === 'Enter' || e.key === ' ')) {
      e.preventDefault()
      open(chip)
    }
  }
  const choose = (audience: RoleKey | null) => {
    if (!menu) return
    setChipAudience(menu.chip, audience)
    menu.chip.focus()
    setMenu(null)
    sync()
  }
  return { menu, onClick, onKeyDown, choose, close: () => setMenu(null) }
}
