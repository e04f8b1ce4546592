// What the server tells the client before it draws its pages (GET /api/config), asked for
// once per page load and shared by every caller.
//
//   const config = await loadConfig()
//   if (config.may_edit_docs) showEditButtons()

import { apiRequest } from './api'

export interface ClientConfig {
  // Sign-in through the identity service is configured: only then is there a profile.
  sign_in: boolean
  // Documents can be saved and deleted through the API at all.
  doc_editing: boolean
  // ... and by whoever is asking (with sign-in, a user with the right to).
  may_edit_docs: boolean
  limits: { author_chars: number; comment_body_bytes: number; comment_bytes: number; doc_bytes: number }
  version: string
}

// What the client assumes when the server cannot be asked: no sign-in, nothing may be
// changed, the limits this server version holds to.
export const FALLBACK_CONFIG: ClientConfig = {
  sign_in: false,
  doc_editing: false,
  may_edit_docs: false,
  limits: { author_chars: 120, comment_body_bytes: 262_144, comment_bytes: 8192, doc_bytes: 5_242_880 },
  version: '',
}

let pending: Promise<ClientConfig> | null = null

export function loadConfig(): Promise<ClientConfig> {
  pending ??= apiRequest<ClientConfig>('/api/config')
    .then((c) => ({ ...FALLBACK_CONFIG, ...c, limits: { ...FALLBACK_CONFIG.limits, ...c?.limits } }))
    .catch(() => {
      pending = null // ask again next time
      return FALLBACK_CONFIG
    })
  return pending
}
