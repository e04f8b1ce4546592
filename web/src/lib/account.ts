// The account widget: plain page markup outside the React tree. Every element marked with
// data-account-menu becomes a menu showing the signed-in user, with links to the profile and
// to sign out; it stays hidden when nobody is signed in (the profile call answers 401).
//
//   <div data-account-menu></div>   then   mountAccountMenu()

import { api, type Profile as ApiProfile } from './api'
import { loadConfig } from './config'

// What the widget shows of the signed-in user; members the identity service left out count
// as empty.
export type Profile = Partial<Pick<ApiProfile, 'display_name' | 'email' | 'avatar_url' | 'tenant_slug'>> & { memberships?: unknown }

export function escapeHtml(text: string): string {
  return text
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;')
}

export function initials(name: string): string {
  const pieces = name.split(/[\s@._-]+/).filter((p) => p !== '')
  if (pieces.length === 0) return '?'
  return pieces
    .slice(0, 2)
    .map((p) => Array.from(Array.from(p)[0].toUpperCase())[0]) // one character each, also for ß
    .join('')
}

// The signed-in user, or null when there is none (401) or the server cannot be reached.
export function fetchProfile(): Promise<Profile | null> {
  return api.profile().catch(() => null)
}

export function avatarMarkup(profile: Profile, name: string): string {
  if (profile.avatar_url) {
    return `<img class="avatar" src="${escapeHtml(profile.avatar_url)}" alt="" width="24" height="24">`
  }
  return `<span class="avatar avatar-empty" aria-hidden="true">${escapeHtml(initials(name))}</span>`
}

const WIDGET = `
<button type="button" class="account-trigger" aria-haspopup="true" aria-expanded="false" hidden>
  <span class="account-avatar-slot"></span><span class="account-name"></span><span class="account-caret" aria-hidden="true">▾</span>
</button>
<div class="account-menu" role="menu" hidden>
  <div class="account-identity" role="none">
    <span class="account-display-name"></span>
    <span class="account-email"></span>
    <span class="account-tenant" hidden></span>
  </div>
  <a class="account-profile" role="menuitem" href="/profile">Edit profile</a>
  <form class="account-logout" method="post" action="/auth/logout" role="none">
    <button type="submit" role="menuitem">Log out</button>
  </form>
  <p class="account-note" role="none" hidden>Signing out here also ends your sessions in the applications that use this sign-in.</p>
</div>`

function fill(root: HTMLElement, profile: Profile) {
  const name = profile.display_name || profile.email || ''
  const set = (cls: string, text: string) => {
    const el = root.querySelector<HTMLElement>('.' + cls)
    if (el) el.textContent = text
    return el
  }
  set('account-name', name)
  set('account-display-name', name)
  set('account-email', profile.email ?? '')
  if (profile.tenant_slug) {
    const tenant = set('account-tenant', profile.tenant_slug)
    if (tenant) tenant.hidden = false
  }
  const slot = root.querySelector('.account-avatar-slot')
  if (slot) slot.innerHTML = avatarMarkup(profile, name)
  const trigger = root.querySelector<HTMLElement>('.account-trigger')
  if (trigger) trigger.hidden = false
  if (Array.isArray(profile.memberships) && profile.memberships.length > 0) {
    const note = root.querySelector<HTMLElement>('.account-note')
    if (note) note.hidden = false
  }
}

function wire(root: HTMLElement) {
  const trigger = root.querySelector<HTMLButtonElement>('.account-trigger')!
  const menu = root.querySelector<HTMLElement>('.account-menu')!
  const setOpen = (open: boolean) => {
    menu.hidden = !open
    trigger.setAttribute('aria-expanded', String(open))
  }
  trigger.addEventListener('click', () => setOpen(Boolean(menu.hidden)))
  document.addEventListener('click', (e) => {
    if (!trigger.contains(e.target as Node)) setOpen(false)
  })
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && !menu.hidden) {
      setOpen(false)
      trigger.focus()
    }
  })
}

export function mountAccountMenu(): void {
  const roots = Array.from(document.querySelectorAll<HTMLElement>('[data-account-menu]')).filter(
    (el) => el.dataset.mounted !== 'true',
  )
  if (roots.length === 0) return
  for (const root of roots) {
    root.dataset.mounted = 'true'
    root.classList.add('account')
    root.innerHTML = WIDGET
    wire(root)
  }
  // Without sign-in there is nobody to show, and nothing to ask for.
  void loadConfig()
    .then((config) => (config.sign_in ? fetchProfile() : null))
    .then((profile) => {
      if (profile) for (const root of roots) fill(root, profile)
    })
}
