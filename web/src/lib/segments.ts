// A document is written for three audiences at once: its level-2 sections belong to one
// audience (by a marker comment in the heading, else by keywords) or to everybody. This splits
// a document into those parts and puts together the view of one audience.

import { isRoleKey, type RoleKey } from './roles'

const MARKER = /<!--\s*pellor:(user|operator|developer)\s*-->/i

// Tried in order; the first match decides.
const KEYWORDS: readonly [RoleKey, RegExp][] = [
  ['user', /\b(user|users|end[- ]?user|consumer|customer|day[- ]to[- ]day|using|usage|getting started|walkthrough|onboarding)\b/i],
  [
    'operator',
    /\b(operator|operators|ops|operations|sre|deploy|deploying|deployment|release|runbook|infra|infrastructure|production|observability|monitoring|alerting|rollback|on[- ]?call|incident|backup|restore|scaling)\b/i,
  ],
  [
    'developer',
    /\b(developer|developers|dev|api|sdk|code|schema|contract|integration|programming|internals|architecture|reference|endpoints|library|module)\b/i,
  ],
]

// "## " then text: exactly two hashes, at least one blank, then something that is not blank.
const SECTION_HEADING = /^##[ \t]+\S/

export interface OutlineEntry {
  heading: string
  role: RoleKey | 'common'
}

export interface Segments {
  intro: string
  common: string
  user: string
  operator: string
  developer: string
  order: OutlineEntry[]
}

export function classifyHeading(heading: string): RoleKey | null {
  const marker = MARKER.exec(heading)
  if (marker) return marker[1].toLowerCase() as RoleKey
  for (const [role, pattern] of KEYWORDS) {
    if (pattern.test(heading)) return role
  }
  return null
}

export function parseSegments(markdown: string | null | undefined): Segments {
  const seg: Segments = { intro: '', common: '', user: '', operator: '', developer: '', order: [] }
  let current: RoleKey | null = null
  let buffer: string[] = []
  let introTaken = false

  const flush = () => {
    const chunk = buffer.join('\n').trim()
    buffer = []
    if (chunk === '') return
    if (!introTaken) {
      seg.intro = chunk
      introTaken = true
      return
    }
    const field = current ?? 'common'
    seg[field] = seg[field] === '' ? chunk : seg[field] + '\n\n' + chunk
  }

  for (const line of (markdown ?? '').split('\n')) {
    if (SECTION_HEADING.test(line)) {
      flush()
      const heading = line.replace(/^##[ \t]+/, '').trim()
      current = classifyHeading(heading)
      seg.order.push({ heading, role: current ?? 'common' })
    }
    buffer.push(line)
  }
  flush()
  return seg
}

// What the audience sees: the intro, every shared section, then the audience's own sections.
export function audienceMarkdown(markdown: string, audience: string | null | undefined): string {
  if (!audience || !isRoleKey(audience)) return markdown
  const seg = parseSegments(markdown)
  return [seg.intro, seg.common, seg[audience]].filter((part) => part.trim() !== '').join('\n\n')
}

// One part of a document: the text before the first section heading, or one section from its
// heading up to the next; only parts that are not blank. The first part is the intro, shown
// to every audience. The same parts as parseSegments, in document order; a content search's
// hit names its section by its index in this list.
export interface Section {
  text: string
  heading: string | null
  role: RoleKey | 'common'
}

export function splitSections(markdown: string | null | undefined): Section[] {
  const out: Section[] = []
  let current: Section = { text: '', heading: null, role: 'common' }
  let buffer: string[] = []
  const flush = () => {
    const text = buffer.join('\n').trim()
    buffer = []
    if (text !== '') out.push({ ...current, text })
  }
  for (const line of (markdown ?? '').split('\n')) {
    if (SECTION_HEADING.test(line)) {
      flush()
      const heading = line.replace(/^##[ \t]+/, '').trim()
      current = { text: '', heading, role: classifyHeading(heading) ?? 'common' }
    }
    buffer.push(line)
  }
  flush()
  return out
}

// The parts `audience` is shown, by their index in splitSections, in the order the view
// shows them: the intro, the shared sections, then the audience's own.
export function viewSections(sections: readonly Section[], audience: RoleKey): number[] {
  const rest = sections.map((s, i) => ({ s, i })).slice(1)
  return [
    ...(sections.length > 0 ? [0] : []),
    ...rest.filter(({ s }) => s.role === 'common').map(({ i }) => i),
    ...rest.filter(({ s }) => s.role === audience).map(({ i }) => i),
  ]
}

// The Markdown the view of `audience` shows before part `index` ('' when it comes first), or
// null when that view does not show it: where in the rendered view the part begins.
export function markdownBefore(markdown: string, audience: RoleKey, index: number): string | null {
  const sections = splitSections(markdown)
  const order = viewSections(sections, audience)
  const at = order.indexOf(index)
  if (at < 0) return null
  return order
    .slice(0, at)
    .map((i) => sections[i].text)
    .join('\n\n')
}
