// What the server tells the client before it draws its pages (GET /api/config), asked for
// once per page load and shared by every caller.
//
//   const config = await loadConfig()
//   if (config.may_edit_docs) showEditButtons()

import { api, type ClientConfig } from './api'

export type { ClientConfig }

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
  pending ??= api
    .config()
    .then((c) => ({ ...FALLBACK_CONFIG, ...c, limits: { ...FALLBACK_CONFIG.limits, ...c?.limits } }))
    .catch(() => {
      pending = null // ask again next time
      return FALLBACK_CONFIG
    })
  return pending
}
