// The visual editor's document: Markdown shown as editable HTML, and the edited HTML back to
// Markdown without losing what the HTML cannot show.
//
// Each top-level block of the Markdown (a paragraph, a heading, a list, ...) becomes elements
// marked with its number. Converting back, a block whose elements are still as they were
// built is written as its original text, byte for byte, with the original blank lines around
// it; only blocks the user changed go through htmlToMarkdown. So a document opened and saved
// unchanged stays the same, and an edit in one place leaves every other block alone.
//
// What HTML cannot show is kept aside in the elements: a heading's audience marker becomes a
// chip (data-chip, data-marker), every other HTML comment and every block of raw HTML a part
// the editor does not touch (data-raw); htmlToMarkdown writes both back as they were.
//
//   const { fragment, model } = buildVisual(markdown)
//   area.replaceChildren(fragment); snapshotVisual(area, model)
//   ... on every input:  const md = visualMarkdown(area, model)

import { marked, type Token, type Tokens } from 'marked'
import { nodesToMarkdown } from './htmlToMarkdown'
import { sanitize, wrapTables } from './markdown'
import { classifyHeading } from './segments'
import { roleInfo, type RoleKey } from './roles'

const MARKER = /^<!--\s*pellor:(user|operator|developer)\s*-->$/i
const COMMENT = /^<!--[\s\S]*?-->$/

interface Block {
  body: string // the block's text without the line feeds that end it
  gapAfter: string // what stands between it and the next block (line feeds, blank lines)
}

export interface VisualModel {
  source: string
  crlf: boolean
  lead: string // before the first block
  tail: string // after the last one
  blocks: Block[]
  built: Map<number, string> // each block's HTML as built
  defs: string[] // the link definitions, written as they were
}

// The chip's text: the audience and where it comes from.
export function chipLabel(audience: string | null, fromMarker: boolean): string {
  if (!audience) return '○ Shared'
  const info = roleInfo(audience)
  return `${info.badge} ${info.label}${fromMarker ? '' : ' · by keywords'}`
}

function chip(marker: string | null, headingText: string): HTMLElement {
  const el = document.createElement('span')
  el.className = 'audience-chip'
  el.contentEditable = 'false'
  el.setAttribute('data-chip', '')
  const audience = marker ? MARKER.exec(marker)![1].toLowerCase() : classifyHeading(headingText)
  if (marker) {
    el.setAttribute('data-marker', marker)
    el.setAttribute('data-original', marker)
  }
  el.setAttribute('data-audience', audience ?? 'common')
  el.setAttribute('role', 'button')
  el.tabIndex = 0
  el.setAttribute('aria-haspopup', 'menu')
  el.setAttribute('aria-label', `Section audience: ${chipLabel(audience, marker !== null)}. Change`)
  el.textContent = chipLabel(audience, marker !== null)
  return el
}

function kept(raw: string, block: boolean): HTMLElement {
  const el = document.createElement(block ? 'div' : 'span')
  el.className = block ? 'md-raw md-raw-block' : 'md-raw'
  el.contentEditable = 'false'
  el.setAttribute('data-raw', raw)
  el.title = 'Kept as written; edit it in the source mode'
  return el
}

// A heading's text as classifyHeading reads it: without its chip.
export function headingText(h: Element): string {
  let text = ''
  for (const node of Array.from(h.childNodes)) {
    if (node instanceof Element && node.hasAttribute('data-chip')) continue
    text += node.textContent ?? ''
  }
  return text
}

// Every level-2 heading in `root` gets its chip: the one its marker became, else one that
// shows what the keywords decide. Chips that follow the keywords follow the text as it changes.
export function decorateHeadings(root: ParentNode): void {
  const sections = Array.from(root.children).filter((h) => h.tagName === 'H2' && !h.hasAttribute('data-setext'))
  // A heading made something else keeps its marker (written back as it was), not its chip.
  for (const c of Array.from(root.querySelectorAll('[data-chip]'))) {
    const h = c.closest('h2')
    if (h && sections.includes(h)) continue
    const marker = c.getAttribute('data-marker')
    if (marker) c.replaceWith(kept(marker, false))
    else c.remove()
  }
  for (const h of sections) {
    const chips = Array.from(h.querySelectorAll('[data-chip]'))
    if (chips.length === 0) {
      h.append(chip(null, headingText(h)))
      continue
    }
    for (const c of chips) {
      if (c.hasAttribute('data-marker')) continue
      const audience = classifyHeading(headingText(h))
      const label = chipLabel(audience, false)
      if (c.textContent !== label) {
        c.textContent = label
        c.setAttribute('data-audience', audience ?? 'common')
        c.setAttribute('aria-label', `Section audience: ${label}. Change`)
      }
    }
  }
}

// The elements of one block. Inline comments are swapped for numbered placeholders before
// rendering (the sanitiser removes comments) and for their chips or kept parts afterwards.
function blockElements(token: Token): Node[] {
  if (token.type === 'html') {
    const el = kept(token.raw.replace(/\n+$/, ''), true)
    const shown = sanitize(token.raw)
    if ((shown.textContent ?? '').trim() === '' && !shown.querySelector('img,hr')) {
      const code = document.createElement('code')
      code.textContent = token.raw.trim()
      el.append(code)
    } else {
      el.append(shown)
    }
    return [el]
  }
  const nonce = Math.random().toString(36).slice(2)
  const comments: string[] = []
  void marked.walkTokens([token], (t) => {
    if (t.type !== 'html') return
    const html = t as Tokens.HTML
    if (!html.block && COMMENT.test(html.text.trim())) {
      comments.push(html.text)
      html.text = `<span class="pellor-keep-${nonce}" title="${comments.length - 1}"></span>`
    }
  })
  const fragment = sanitize(marked.parser([token]))
  // An underlined heading of level 2 is no section; it stays underlined.
  if (token.type === 'heading' && token.depth === 2 && !/^ {0,3}#/.test(token.raw)) fragment.querySelector('h2')?.setAttribute('data-setext', '')
  for (const ph of Array.from(fragment.querySelectorAll(`span.pellor-keep-${nonce}`))) {
    const raw = comments[Number(ph.getAttribute('title'))]
    const h2 = ph.closest('h2')
    const inSection = h2 !== null && h2.parentNode === fragment && !h2.hasAttribute('data-setext') && MARKER.test(raw.trim())
    ph.replaceWith(inSection ? chip(raw, '') : kept(raw, false))
  }
  decorateHeadings(fragment)
  for (const box of Array.from(fragment.querySelectorAll('.task-box'))) {
    ;(box as HTMLElement).contentEditable = 'false'
    box.replaceChildren() // the words for screen readers are the reader's
  }
  wrapTables(fragment)
  for (const wrapper of Array.from(fragment.querySelectorAll('.table-scroll'))) wrapper.replaceWith(...Array.from(wrapper.childNodes))
  return Array.from(fragment.childNodes).filter((n) => n.nodeType === Node.ELEMENT_NODE || (n.textContent ?? '').trim() !== '')
}

export function buildVisual(markdown: string): { fragment: DocumentFragment; model: VisualModel } {
  const crlf = /\r\n/.test(markdown) && !/(^|[^\r])\n/.test(markdown)
  const source = markdown.replace(/\r\n?/g, '\n')
  const tokens = marked.lexer(source)
  const model: VisualModel = { source: markdown, crlf, lead: '', tail: '', blocks: [], built: new Map(), defs: [] }
  const fragment = document.createDocumentFragment()
  // The blocks' places in the text; where the tokens do not add up to it, nothing is kept
  // byte for byte (every block then counts as changed).
  const whole = tokens.map((t) => t.raw).join('') === source
  let at = 0
  let lastEnd = 0
  for (const token of tokens) {
    const start = at
    at += token.raw.length
    if (token.type === 'space' || token.type === 'def') continue
    const body = token.raw.replace(/\n+$/, '')
    const gap = source.slice(lastEnd, start)
    if (model.blocks.length === 0) model.lead = gap
    else model.blocks[model.blocks.length - 1].gapAfter = gap
    lastEnd = start + body.length
    const id = model.blocks.length
    model.blocks.push({ body: whole ? body : '\u0000', gapAfter: '' })
    for (const node of blockElements(token)) {
      if (node instanceof Element) node.setAttribute('data-block', String(id))
      fragment.append(node)
    }
  }
  model.tail = source.slice(lastEnd)
  // Link definitions render nothing: they stand in the gaps, and are kept even when the
  // blocks around them go.
  if (whole) model.defs = tokens.filter((t) => t.type === 'def').map((t) => t.raw.replace(/\n+$/, ''))
  return { fragment, model }
}

interface Group {
  id: number | null
  nodes: Node[]
}

// The area's children, grouped into runs that carry the same block number.
function groups(area: Element): Group[] {
  const out: Group[] = []
  for (const node of Array.from(area.childNodes)) {
    const attr = node instanceof Element ? node.getAttribute('data-block') : null
    const id = attr === null ? null : Number(attr)
    const last = out[out.length - 1]
    if (last && last.id === id && id !== null) last.nodes.push(node)
    else out.push({ id, nodes: [node] })
  }
  return out
}

const htmlOf = (nodes: Node[]) => nodes.map((n) => (n instanceof Element ? n.outerHTML : (n.textContent ?? ''))).join('')

// Remembers each block's HTML as it stands in the area right after building.
export function snapshotVisual(area: Element, model: VisualModel): void {
  model.built.clear()
  for (const g of groups(area)) if (g.id !== null) model.built.set(g.id, htmlOf(g.nodes))
}

export function visualMarkdown(area: Element, model: VisualModel): string {
  const parts: { id: number | null; same: boolean; text: string }[] = []
  for (const g of groups(area)) {
    const same = g.id !== null && model.built.get(g.id) === htmlOf(g.nodes) && model.blocks[g.id].body !== '\u0000'
    const text = same ? model.blocks[g.id!].body : nodesToMarkdown(g.nodes)
    if (text.trim() !== '') parts.push({ id: g.id, same, text })
  }
  if (parts.length === 0) return ''
  const last = model.blocks.length - 1
  let out = parts[0].same && parts[0].id === 0 ? model.lead : ''
  parts.forEach((p, i) => {
    out += p.text
    const next = parts[i + 1]
    if (!next) return
    const gap = p.id !== null && next.id === p.id + 1 ? model.blocks[p.id].gapAfter : ''
    // The original gap where both blocks are as they were, after a one-line heading (which
    // ends where its line does), or where it holds a blank line.
    const keep = (p.same && next.same) || /^#{1,6} [^\n]*$/.test(p.text) || /\n[ \t]*\n/.test(gap)
    out += gap !== '' && keep ? gap : '\n\n'
  })
  const end = parts[parts.length - 1]
  out += end.same && end.id === last ? model.tail : '\n'
  const lost = model.defs.filter((d) => !out.includes(d))
  if (lost.length > 0) out = out.replace(/\n*$/, '\n\n') + lost.join('\n') + '\n'
  if (out === model.source.replace(/\r\n?/g, '\n')) return model.source
  return model.crlf ? out.replace(/\n/g, '\r\n') : out
}

// Gives a heading's chip another audience: a marker for `audience`, or none (`null`: the
// keywords decide). Going back to the audience the heading was opened with writes its marker
// as it was.
export function setChipAudience(el: Element, audience: RoleKey | null): void {
  const original = el.getAttribute('data-original')
  const originalAudience = original ? MARKER.exec(original)![1].toLowerCase() : null
  el.removeAttribute('data-new')
  if (audience === null) {
    el.removeAttribute('data-marker')
  } else if (audience === originalAudience) {
    el.setAttribute('data-marker', original!)
  } else {
    el.setAttribute('data-marker', `<!-- pellor:${audience} -->`)
    if (!original) el.setAttribute('data-new', '')
  }
  const h = el.closest('h2')
  const shown = audience ?? (h ? classifyHeading(headingText(h)) : null)
  const label = chipLabel(shown, audience !== null)
  el.textContent = label
  el.setAttribute('data-audience', shown ?? 'common')
  el.setAttribute('aria-label', `Section audience: ${label}. Change`)
}

// The audience a chip's marker names, or null when the keywords decide.
export function chipMarkerAudience(el: Element): RoleKey | null {
  const m = MARKER.exec(el.getAttribute('data-marker') ?? '')
  return m ? (m[1].toLowerCase() as RoleKey) : null
}
