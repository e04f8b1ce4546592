// @vitest-environment jsdom
import { act } from 'react'
import { createRoot } from 'react-dom/client'
import { afterEach, describe, expect, it, vi } from 'vitest'
import type { RoleKey } from '../lib/roles'
import { AudiencePicker, AUDIENCES } from './AudiencePicker'

;(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true

function show(kind: 'radio' | 'toggle' | 'tab', value: RoleKey | null) {
  const onChange = vi.fn<(v: RoleKey) => void>()
  const host = document.createElement('div')
  document.body.append(host)
  const root = createRoot(host)
  act(() => root.render(<AudiencePicker kind={kind} label="Audience" choices={AUDIENCES} value={value} onChange={onChange} controls="view" />))
  const buttons = Array.from(host.querySelectorAll('button'))
  return { host, buttons, onChange, unmount: () => act(() => root.unmount()) }
}

afterEach(() => {
  document.body.replaceChildren()
})

describe('AudiencePicker', () => {
  it.each([
    ['radio', 'radiogroup', 'aria-checked', ['false', 'true', 'false']],
    ['toggle', 'group', 'aria-pressed', ['false', 'true', 'false']],
    ['tab', 'tablist', 'aria-selected', ['false', 'true', 'false']],
  ] as const)('as %s: a %s whose chosen button carries %s', (kind, group, state, want) => {
    const { host, buttons, onChange, unmount } = show(kind, 'operator')
    expect(host.firstElementChild!.getAttribute('role')).toBe(group)
    expect(host.firstElementChild!.getAttribute('aria-label')).toBe('Audience')
    expect(buttons.map((b) => b.getAttribute(state))).toEqual(want)
    expect(buttons.map((b) => b.textContent)).toEqual(['🟢User', '🔵Operator', '🔴Developer'])
    act(() => buttons[2].click())
    expect(onChange).toHaveBeenLastCalledWith('developer')
    unmount()
  })

  it('moves between tabs with the arrow keys, round the ends, and keeps one tab stop', () => {
    const { host, buttons, onChange, unmount } = show('tab', 'user')
    expect(buttons.map((b) => b.tabIndex)).toEqual([0, -1, -1])
    expect(buttons.map((b) => b.getAttribute('aria-controls'))).toEqual(['view', 'view', 'view'])
    const press = (key: string) => act(() => void host.firstElementChild!.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true })))
    press('ArrowLeft')
    expect(onChange).toHaveBeenLastCalledWith('developer')
    expect(document.activeElement).toBe(buttons[2])
    press('ArrowRight')
    expect(onChange).toHaveBeenLastCalledWith('operator')
    press('Enter')
    expect(onChange).toHaveBeenCalledTimes(2)
    unmount()
  })

  it('leaves the arrow keys alone outside tabs', () => {
    const { host, onChange, unmount } = show('radio', 'user')
    act(() => void host.firstElementChild!.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowRight', bubbles: true })))
    expect(onChange).not.toHaveBeenCalled()
    unmount()
  })
})
