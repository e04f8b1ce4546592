// The three audiences every document is written for: for each its badge (the one the API
// gives the audience's comments), label and colour, and a line describing it. Built in: the
// client asks the server for none of it.

import type { components } from './openapi'

// One of the audiences, as the API names them.
export type RoleKey = components['schemas']['Role']

export interface RoleInfo<R extends string = RoleKey> {
  role: R
  badge: string
  label: string
  hex: string
  description: string
}

export const ROLES: readonly RoleInfo[] = [
  { role: 'user', badge: '🟢', label: 'User', hex: '#22c55e', description: 'Day-to-day workflow guidance' },
  { role: 'operator', badge: '🔵', label: 'Operator', hex: '#3b82f6', description: 'Deployment, health and rollback' },
  { role: 'developer', badge: '🔴', label: 'Developer', hex: '#ef4444', description: 'Implementation and API contracts' },
]

export function isRoleKey(role: string | null | undefined): role is RoleKey {
  return ROLES.some((r) => r.role === role)
}

// How any role text is shown: the table's row, or, for a role outside the table (a comments
// file edited by hand), a neutral badge with its own text as the label and no description.
export function roleInfo(role: string): RoleInfo<string> {
  return ROLES.find((r) => r.role === role) ?? { role, badge: '⚪', label: role, hex: '#94a3b8', description: '' }
}
