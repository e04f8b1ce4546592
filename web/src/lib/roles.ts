// The three audiences every document is written for, with the badge, label and colour the
// server uses for them, and a line describing each.

export type RoleKey = 'user' | 'operator' | 'developer'

export interface RoleInfo {
  role: string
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

export function isRoleKey(role: string): role is RoleKey {
  return ROLES.some((r) => r.role === role)
}

// The table's row for `role`; a role outside the table gets a neutral badge with its own text
// as the label.
export function roleInfo(role: string): RoleInfo {
  return ROLES.find((r) => r.role === role) ?? { role, badge: '⚪', label: role, hex: '#94a3b8', description: '' }
}
