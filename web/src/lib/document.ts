// A document as the reader shows it: each part (the text before the first section, then each
// section) rendered once, its headings given ids, so that switching the audience only puts
// parts together, and every section keeps one address whichever view shows it.
//
// Heading ids carry a prefix (HEADING_PREFIX), so that no document can name an element after a
// global of the page; the address's fragment is the id without it: "#install" is the
// element "sec-install".
//
//   const doc = renderDocument(markdown)
//   article.innerHTML = viewHtml(doc, 'operator')

import { marked } from 'marked'
import { sanitize, wrapTables } from './markdown'
import type { RoleKey } from './roles'
import { splitSections, viewSections, type Section } from './segments'

export const HEADING_PREFIX = 'sec-'

export interface Part extends Section {
  html: string
  id: string | null // the fragment of the part's section heading
  title: string | null // that heading as the reader sees it: no marker, no Markdown
}

export interface RenderedDocument {
  sections: Section[]
  parts: Part[]
  fragments: Map<string, number> // every heading's fragment → the part it stands in
}

// The fragment of a heading: its words in lower case joined by hyphens.
export function fragmentOf(text: string): string {
  const words = text
    .toLowerCase()
    .trim()
    .replace(/[^\p{L}\p{N}\s_-]/gu, '')
    .replace(/\s+/g, '-')
  return words === '' ? 'section' : words
}

// Reference links may point at definitions in any part; each part is rendered with them all.
function definitions(markdown: string): string {
  const links = marked.lexer(markdown).links
  const lines = Object.entries(links).map(([label, l]) => `[${label}]: <${l.href}>${l.title ? ` "${l.title.replace(/"/g, '\\"')}"` : ''}`)
  return lines.length === 0 ? '' : '\n\n' + lines.join('\n') + '\n'
}

function anchor(fragment: string): HTMLAnchorElement {
  const a = document.createElement('a')
  a.className = 'heading-anchor'
  a.href = '#' + fragment
  a.setAttribute('aria-label', 'Link to this section')
  a.textContent = '#'
  return a
}

// Code blocks stand in a box with a copy button.
function codeBoxes(root: ParentNode): void {
  for (const pre of Array.from(root.querySelectorAll('pre'))) {
    const box = document.createElement('div')
    box.className = 'code-block'
    const copy = document.createElement('button')
    copy.type = 'button'
    copy.className = 'copy-code'
    copy.textContent = 'Copy'
    copy.setAttribute('aria-label', 'Copy code')
    pre.tabIndex = 0
    pre.replaceWith(box)
    box.append(pre, copy)
  }
}

export function renderDocument(markdown: string): RenderedDocument {
  const sections = splitSections(markdown)
  const defs = definitions(markdown)
  const seen = new Map<string, number>()
  const fragments = new Map<string, number>()
  const host = document.createElement('div')
  const parts = sections.map((section, index): Part => {
    const fragment = sanitize(marked.parse(section.text + defs, { async: false }))
    let id: string | null = null
    let title: string | null = null
    for (const h of Array.from(fragment.querySelectorAll('h1, h2, h3, h4, h5, h6'))) {
      const text = (h.textContent ?? '').replace(/\s+/g, ' ').trim()
      const base = fragmentOf(text)
      const n = seen.get(base) ?? 0
      seen.set(base, n + 1)
      const frag = n === 0 ? base : `${base}-${n}`
      h.id = HEADING_PREFIX + frag
      fragments.set(frag, index)
      if (id === null && h.tagName === 'H2' && section.heading !== null) {
        id = frag
        title = text
      }
      h.append(anchor(frag))
    }
    wrapTables(fragment)
    codeBoxes(fragment)
    host.replaceChildren(fragment)
    return { ...section, html: host.innerHTML, id, title }
  })
  return { sections, parts, fragments }
}

// The HTML of one audience's view: the intro, the shared sections, then its own.
export function viewHtml(doc: RenderedDocument, audience: RoleKey): string {
  return viewSections(doc.sections, audience)
    .map((i) => doc.parts[i].html)
    .join('\n')
}

// Whether the view of `audience` shows part `index`.
export function viewShows(doc: RenderedDocument, audience: RoleKey, index: number): boolean {
  return viewSections(doc.sections, audience).includes(index)
}

// Each section of the outline (a part with a heading) with the view that shows it: the one
// of `audience` for shared sections and its own, else that of the section's audience.
export function sectionViews(doc: RenderedDocument, audience: RoleKey): { part: Part; view: RoleKey }[] {
  const shown = viewSections(doc.sections, audience)
  return doc.parts.flatMap((part, i) => (part.id === null ? [] : [{ part, view: part.role !== 'common' && !shown.includes(i) ? part.role : audience }]))
}
