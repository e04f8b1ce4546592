import type { KeyboardEvent } from 'react'
import { ROLES, type RoleKey } from '../lib/roles'

export interface AudienceChoice<V extends string = RoleKey> {
  value: V
  label: string
  badge?: string
  title?: string
  // Whose colour the button takes (the style sheet's [data-role]); "any" for a neutral one.
  colour: string
}

// The three audiences in table order.
export const AUDIENCES: readonly AudienceChoice[] = ROLES.map((r) => ({ value: r.role, label: r.label, badge: r.badge, title: r.description, colour: r.role }))

// What choosing means, to assistive technology and the keyboard:
//   radio   one of a group, for what is made next (aria-checked)
//   toggle  a filter that is on or off (aria-pressed); the caller decides what a second press does
//   tab     the view on screen (aria-selected); the arrow keys move between the tabs, and only
//           the chosen one is a tab stop
type Kind = 'radio' | 'toggle' | 'tab'

// How the buttons look: outlined pills, pills filled with the chosen audience's colour, or
// larger tabs.
type Look = 'pill' | 'filled' | 'tab'

interface Props<V extends string> {
  kind: Kind
  look?: Look
  label: string // the group's name
  choices: readonly AudienceChoice<V>[] // AUDIENCES, or those with more in front
  value: V | null
  onChange: (value: V) => void
  // Tabs only: the element the tabs show (aria-controls), and the prefix of the tabs' ids.
  controls?: string
  idPrefix?: string
}

const GROUP: Record<Kind, string> = { radio: 'radiogroup', toggle: 'group', tab: 'tablist' }

const LOOK: Record<Look, { base: string; on: string; off: string }> = {
  pill: {
    base: 'gap-1.5 rounded-full px-2.5 py-1 text-xs',
    on: 'role-on text-ink-50',
    off: 'border-ink-700 text-ink-300 hover:border-ink-600 hover:text-ink-50',
  },
  filled: { base: 'role-radio gap-1 rounded-full px-2.5 py-1 text-xs font-medium', on: 'role-filled', off: 'text-ink-200 hover:text-ink-50' },
  tab: {
    base: 'gap-2 rounded-lg px-3.5 py-2 text-sm font-medium',
    on: 'role-on text-ink-50',
    off: 'border-ink-700 text-ink-300 hover:border-ink-600 hover:text-ink-50',
  },
}

// The choice of an audience as a row of buttons, each its badge and label in the audience's
// colour: the feedback form's audience, the reader's views, the index's filters.
export function AudiencePicker<V extends string = RoleKey>(props: Props<V>) {
  const { kind, look = 'pill', label, choices, value, onChange, controls, idPrefix = 'audience-tab-' } = props
  const style = LOOK[look]

  const arrows = (e: KeyboardEvent) => {
    const step = e.key === 'ArrowRight' ? 1 : e.key === 'ArrowLeft' ? -1 : 0
    if (kind !== 'tab' || step === 0) return
    e.preventDefault()
    const next = choices[(choices.findIndex((c) => c.value === value) + step + choices.length) % choices.length]
    onChange(next.value)
    document.getElementById(idPrefix + next.value)?.focus()
  }

  return (
    <div role={GROUP[kind]} aria-label={label} className={`flex flex-wrap ${look === 'tab' ? 'gap-2' : 'gap-1.5'}`} onKeyDown={arrows}>
      {choices.map((c) => {
        const on = c.value === value
        const state = kind === 'radio' ? { role: 'radio', 'aria-checked': on } : kind === 'toggle' ? { 'aria-pressed': on } : { role: 'tab', 'aria-selected': on }
        const tab = kind === 'tab' ? { id: idPrefix + c.value, 'aria-controls': controls, tabIndex: on ? 0 : -1 } : {}
        return (
          <button
            key={c.value}
            type="button"
            {...state}
            {...tab}
            title={c.title}
            data-role={c.colour}
            onClick={() => onChange(c.value)}
            className={`inline-flex cursor-pointer items-center border transition-colors ${style.base} ${on ? style.on : style.off}`}
          >
            {c.badge && <span aria-hidden="true">{c.badge}</span>}
            {c.label}
          </button>
        )
      })}
    </div>
  )
}
