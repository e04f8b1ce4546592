// Markdown to safe HTML, and which document a link inside a document leads to.

import DOMPurify from 'dompurify'
import { marked } from 'marked'

// Set once for the whole client: GitHub-flavoured Markdown, single line breaks kept. Task
// boxes are drawn as marks (the sanitiser allows no form fields) and a column's alignment as
// a class (it allows no align attribute), so that both survive sanitising.
marked.use({
  gfm: true,
  breaks: true,
  renderer: {
    checkbox({ checked }) {
      return checked
        ? '<span class="task-box task-done" title="Done"><span class="sr-only">Done: </span></span>'
        : '<span class="task-box" title="To do"><span class="sr-only">To do: </span></span>'
    },
    tablecell(cell) {
      const tag = cell.header ? 'th' : 'td'
      const align = cell.align ? ` class="align-${cell.align}"` : ''
      return `<${tag}${align}>${this.parser.parseInline(cell.tokens)}</${tag}>\n`
    },
  },
})

const ALLOWED_TAGS = [
  'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'p', 'br', 'hr', 'blockquote', 'ul', 'ol', 'li', 'strong', 'b', 'em', 'i',
  'u', 's', 'del', 'mark', 'code', 'pre', 'kbd', 'samp', 'a', 'img', 'table', 'thead', 'tbody', 'tfoot', 'tr',
  'th', 'td', 'span', 'div',
]
const ALLOWED_ATTR = ['href', 'title', 'target', 'rel', 'src', 'alt', 'class', 'start']

// Rendered Markdown as elements, with only the allowed tags and attributes left.
export function sanitize(html: string): DocumentFragment {
  return DOMPurify.sanitize(html, {
    ALLOWED_TAGS,
    ALLOWED_ATTR,
    ALLOW_DATA_ATTR: false,
    ALLOW_ARIA_ATTR: false,
    RETURN_DOM_FRAGMENT: true,
  }) as DocumentFragment
}

// Wide tables scroll sideways inside a box of their own, which keyboard users can scroll too.
export function wrapTables(root: ParentNode): void {
  for (const table of Array.from(root.querySelectorAll('table'))) {
    const box = document.createElement('div')
    box.className = 'table-scroll'
    box.tabIndex = 0
    box.setAttribute('role', 'region')
    box.setAttribute('aria-label', 'Table')
    table.replaceWith(box)
    box.append(table)
    // Cells of running text get room to be read rather than squeezed to their longest word.
    for (const cell of Array.from(table.querySelectorAll('td, th'))) {
      if ((cell.textContent ?? '').length > 40) cell.classList.add('cell-prose')
    }
  }
}

const serialise = (fragment: DocumentFragment) => {
  const host = document.createElement('div')
  host.append(fragment)
  return host.innerHTML
}

export function renderMarkdown(markdown: string | null | undefined): string {
  if (!markdown) return ''
  const fragment = sanitize(marked.parse(markdown, { async: false }))
  wrapTables(fragment)
  return serialise(fragment)
}

// Relative links resolve from the root of this placeholder; a link that names any other
// origin (another site, mailto:, ...) is not a document link.
const BASE = 'https://pellor.invalid/'

// A slug without its last "-"-separated piece (the whole slug when it has no "-").
function slugPrefix(slug: string): string {
  const cut = slug.lastIndexOf('-')
  return cut < 0 ? slug : slug.slice(0, cut)
}

// The slug of the document that `href`, found in the document `currentSlug`, leads to, or
// null when the browser should follow it itself. In app-guide, "setup.md" leads to app-setup
// and "/docs/other" to other.
export function resolveDocLink(href: string | null | undefined, currentSlug?: string | null): string | null {
  if (!href) return null
  let url: URL
  try {
    url = new URL(href, BASE)
  } catch {
    return null
  }
  if (url.origin !== new URL(BASE).origin) return null
  const path = url.pathname.replace(/^\//, '')

  if (path.startsWith('docs/')) {
    let rest: string | null
    try {
      rest = decodeURIComponent(path.slice('docs/'.length))
    } catch {
      rest = null
    }
    if (rest && rest !== 'edit') return rest
  }
  if (path.endsWith('.md')) {
    const name = path.slice(0, -'.md'.length)
    if (name !== '') return currentSlug ? slugPrefix(currentSlug) + '-' + name : name
  }
  if (currentSlug && !href.startsWith('http')) {
    const name = path.replace(/\.md$/, '')
    if (name !== '') return slugPrefix(currentSlug) + '-' + name
  }
  return null
}

// Lets keyboard users scroll the wide code blocks of rendered Markdown: each gets a place in
// the tab order (tables have their box, wrapTables).
export function focusableScrollers(root: HTMLElement | null): void {
  root?.querySelectorAll<HTMLElement>('pre').forEach((el) => {
    el.tabIndex = 0
  })
}
