// The visual editor's HTML back to Markdown. Browsers write different HTML for the same edit,
// so this reads elements by their meaning, not by their exact shape, and writes Markdown that
// renders to the same HTML: text is escaped where Markdown would read it as markup, code keeps
// its text as it is, lists, quotes and tables keep their structure, task boxes, table
// alignment and code languages come back, and what the editor keeps aside (marker comments
// and raw HTML, in elements carrying data-raw or data-marker) is written back as it was.
//
//   htmlToMarkdown('<h2>Install <span data-marker="<!-- pellor:operator -->"></span></h2>')
//     === '## Install <!-- pellor:operator -->\n'

const BLOCK = new Set(['P', 'DIV', 'H1', 'H2', 'H3', 'H4', 'H5', 'H6', 'UL', 'OL', 'PRE', 'BLOCKQUOTE', 'TABLE', 'HR', 'LI'])

interface Inline {
  // Inside a table cell: line breaks become <br>, vertical bars are escaped.
  cell?: boolean
}

// Markup characters that would start emphasis, code, links, strike-through, HTML or entities.
function escapeText(text: string, ctx: Inline): string {
  let out = text
    .replace(/\u00a0/g, ' ')
    .replace(/[\\`*_[\]~]/g, '\\$&')
    .replace(/<(?=[A-Za-z/!?])/g, '\\<')
    .replace(/&(?=#?[A-Za-z0-9]+;)/g, '\\&')
  if (ctx.cell) out = out.replace(/\|/g, '\\|')
  return out
}

// `mark` around `inner`, with the blanks at either end of `inner` kept outside the marks.
function around(mark: string, inner: string, close = mark): string {
  const m = /^(\s*)([\s\S]*?)(\s*)$/.exec(inner)!
  return m[2] === '' ? inner : m[1] + mark + m[2] + close + m[3]
}

// A code span's text as it is, between enough backticks.
function codeSpan(text: string): string {
  const longest = Math.max(0, ...Array.from(text.matchAll(/`+/g), (m) => m[0].length))
  const fence = '`'.repeat(longest + 1)
  const pad = text.startsWith('`') || text.endsWith('`') || (/^ .* $/.test(text) && text.trim() !== '') ? ' ' : ''
  return fence + pad + text + pad + fence
}

// A link or image target, in angle brackets when it holds blanks or unbalanced parentheses.
function target(href: string, title: string | null): string {
  let balance = 0
  let balanced = true
  for (const ch of href) {
    balance += ch === '(' ? 1 : ch === ')' ? -1 : 0
    if (balance < 0) balanced = false
  }
  const dest = /[\s<>]/.test(href) || !balanced || balance !== 0 ? '<' + href.replace(/[<>]/g, (c) => encodeURIComponent(c)) + '>' : href
  return title ? `${dest} "${title.replace(/["\\]/g, '\\$&')}"` : dest
}

function link(el: Element, ctx: Inline): string {
  const href = el.getAttribute('href')
  const label = inline(el.childNodes, ctx)
  if (href === null || href === '') return label
  const text = el.textContent ?? ''
  const title = el.getAttribute('title')
  // What the text says is where it goes: an autolink renders exactly this.
  if (!title && /^(https?:\/\/|mailto:)[^\s<>]*$/i.test(href) && (text === href || 'mailto:' + text === href)) return `<${text}>`
  return `[${label.trim() === '' ? escapeText(href, ctx) : label}](${target(href, title)})`
}

function inlineElement(el: Element, ctx: Inline): string {
  const raw = el.getAttribute('data-raw')
  if (raw !== null) return raw
  if (el.hasAttribute('data-chip')) {
    const marker = el.getAttribute('data-marker') ?? ''
    return marker !== '' && el.hasAttribute('data-new') ? ' ' + marker : marker
  }
  if (el.classList.contains('task-box')) return el.classList.contains('task-done') ? '[x] ' : '[ ] '
  const inner = () => inline(el.childNodes, ctx)
  switch (el.tagName) {
    case 'BR':
      return ctx.cell ? '<br>' : '\n'
    case 'STRONG':
    case 'B':
      return around('**', inner())
    case 'EM':
    case 'I':
      return around('*', inner())
    case 'S':
    case 'DEL':
    case 'STRIKE':
      return around('~~', inner())
    case 'U':
    case 'MARK':
    case 'KBD':
    case 'SAMP': {
      const tag = el.tagName.toLowerCase()
      return around(`<${tag}>`, inner(), `</${tag}>`)
    }
    case 'CODE':
      return codeSpan((el.textContent ?? '').replace(/\n/g, ' '))
    case 'A':
      return link(el, ctx)
    case 'IMG': {
      const src = el.getAttribute('src') ?? ''
      const alt = (el.getAttribute('alt') ?? '').replace(/[\\[\]]/g, '\\$&')
      return `![${alt}](${target(src, el.getAttribute('title'))})`
    }
    default:
      return inner()
  }
}

function inline(nodes: Iterable<Node> | ArrayLike<Node>, ctx: Inline = {}): string {
  let out = ''
  for (const node of Array.from(nodes)) {
    if (node.nodeType === Node.TEXT_NODE) {
      // A line feed in HTML text is a blank on screen; only <br> breaks a line.
      let text = escapeText((node.nodeValue ?? '').replace(/[\n\r]+/g, ' '), ctx)
      // Before a link, "!" would make it an image.
      if (text.endsWith('!') && node.nextSibling instanceof Element && node.nextSibling.tagName === 'A') text = text.slice(0, -1) + '\\!'
      out += text
    } else if (node.nodeType === Node.ELEMENT_NODE) {
      out += inlineElement(node as Element, ctx)
    }
  }
  return out
}

// Line starts that Markdown would read as a block of its own.
function escapeLineStarts(text: string): string {
  return text
    .split('\n')
    .map((line) => {
      const l = line.replace(/^[ \t]+/, '')
      return l
        .replace(/^(#{1,6})(?=\s|$)/, '\\$1')
        .replace(/^([>+-])(?=\s|$)/, '\\$1')
        .replace(/^(\d{1,9})([.)])(?=\s|$)/, '$1\\$2')
        .replace(/^(=+|-+)\s*$/, '\\$1')
        .replace(/^(```|~~~)/, '\\$1')
    })
    .join('\n')
}

function paragraph(nodes: Node[]): string {
  const text = inline(nodes)
    .split('\n')
    .map((l) => l.replace(/[ \t]+$/, ''))
    .join('\n')
    .replace(/^\n+|\n+$/g, '')
  return text.trim() === '' ? '' : escapeLineStarts(text)
}

function heading(el: Element): string {
  let text = inline(el.childNodes).replace(/\n/g, ' ').trim()
  if (text === '') return ''
  // Underlined where it was (an underlined heading is no section of the document).
  if (el.hasAttribute('data-setext')) return text + '\n' + (el.tagName === 'H1' ? '=' : '-').repeat(Math.max(3, text.length))
  text = text.replace(/(^|\s)(#+)$/, '$1\\$2') // not a closing sequence
  return '#'.repeat(Number(el.tagName[1])) + ' ' + text
}

// The text of a code block, line breaks included however the editor wrote them.
function preText(node: Node): string {
  let out = ''
  for (const child of Array.from(node.childNodes)) {
    if (child.nodeType === Node.TEXT_NODE) out += child.nodeValue ?? ''
    else if (child instanceof Element) {
      if (child.tagName === 'BR') out += '\n'
      else if (child.tagName === 'DIV' || child.tagName === 'P') out += (out === '' || out.endsWith('\n') ? '' : '\n') + preText(child)
      else out += preText(child)
    }
  }
  return out
}

function codeBlock(pre: Element): string {
  const code = Array.from(pre.children).find((c) => c.tagName === 'CODE')
  const lang = /(?:^|\s)language-([\w+#.-]+)/.exec(code?.getAttribute('class') ?? '')?.[1] ?? ''
  const text = preText(code ?? pre).replace(/\n$/, '')
  const longest = Math.max(0, ...Array.from(text.matchAll(/^ {0,3}(`{3,})/gm), (m) => m[1].length))
  const fence = '`'.repeat(Math.max(3, longest + 1))
  return fence + lang + '\n' + text + '\n' + fence
}

const indent = (text: string, first: string, rest: string) =>
  text
    .split('\n')
    .map((line, i) => (i === 0 ? first + line : line === '' ? '' : rest + line))
    .join('\n')

function list(el: Element): string {
  const ordered = el.tagName === 'OL'
  const start = ordered ? Number.parseInt(el.getAttribute('start') ?? '1', 10) || 1 : 1
  const items = Array.from(el.children).filter((c) => c.tagName === 'LI')
  // Loose when an item holds paragraphs: items then stand apart by blank lines.
  const loose = items.some((li) => Array.from(li.children).some((c) => c.tagName === 'P'))
  const out = items.map((li, n) => {
    const marker = ordered ? `${start + n}. ` : '- '
    let body = blocks(li.childNodes, loose ? '\n\n' : '\n')
    body = body.replace(/^(\\?)\[( |x)\] +/, (m, esc: string) => (esc ? m : m.replace(/ +$/, ' ')))
    return indent(body === '' ? '' : body, marker, ' '.repeat(marker.length)).replace(/ +$/, '')
  })
  return out.join(loose ? '\n\n' : '\n')
}

function quote(el: Element): string {
  const body = blocks(el.childNodes, '\n\n')
  return body
    .split('\n')
    .map((l) => (l === '' ? '>' : '> ' + l))
    .join('\n')
}

function alignment(cell: Element): string {
  const a = /(?:^|\s)align-(left|center|right)(?:\s|$)/.exec(cell.getAttribute('class') ?? '')?.[1] ?? cell.getAttribute('align') ?? ''
  return a === 'center' ? ':---:' : a === 'right' ? '---:' : a === 'left' ? ':---' : '---'
}

function table(el: Element): string {
  const rows = Array.from(el.querySelectorAll('tr')).filter((tr) => tr.closest('table') === el)
  if (rows.length === 0) return ''
  const cellsOf = (tr: Element) => Array.from(tr.children).filter((c) => c.tagName === 'TH' || c.tagName === 'TD')
  const text = (c: Element) => inline(c.childNodes, { cell: true }).replace(/\s+/g, ' ').trim()
  const head = cellsOf(rows[0])
  const width = head.length
  const line = (texts: string[]) => '| ' + texts.join(' | ') + ' |'
  const body = rows.slice(1).map((tr) => {
    const cells = cellsOf(tr).map(text).slice(0, width)
    while (cells.length < width) cells.push('')
    return line(cells)
  })
  return [line(head.map(text)), line(head.map(alignment)), ...body].join('\n')
}

function block(el: Element): string {
  const raw = el.getAttribute('data-raw')
  if (raw !== null) return raw
  switch (el.tagName) {
    case 'H1':
    case 'H2':
    case 'H3':
    case 'H4':
    case 'H5':
    case 'H6':
      return heading(el)
    case 'UL':
    case 'OL':
      return list(el)
    case 'PRE':
      return codeBlock(el)
    case 'BLOCKQUOTE':
      return quote(el)
    case 'TABLE':
      return table(el)
    case 'HR':
      return '---'
    default: // p, div, li outside a list, and the editor's wrappers
      return blocks(el.childNodes, '\n\n')
  }
}

const isBlock = (node: Node) =>
  node instanceof Element && (BLOCK.has(node.tagName) || (node.hasAttribute('data-raw') && node.tagName === 'DIV'))

// Block content: runs of inline nodes become paragraphs, block elements their own blocks,
// joined by `separator`.
function blocks(nodes: Iterable<Node> | ArrayLike<Node>, separator: string): string {
  const out: string[] = []
  let run: Node[] = []
  const flush = () => {
    const p = paragraph(run)
    if (p !== '') out.push(p)
    run = []
  }
  for (const node of Array.from(nodes)) {
    if (isBlock(node)) {
      flush()
      const b = block(node as Element)
      if (b.trim() !== '') out.push(b)
    } else {
      run.push(node)
    }
  }
  flush()
  return out.join(separator)
}

// The Markdown of `nodes` taken as block content (what stands in the visual area).
export function nodesToMarkdown(nodes: Iterable<Node> | ArrayLike<Node>): string {
  return blocks(nodes, '\n\n')
}

export function htmlToMarkdown(html: string): string {
  if (html === '') return ''
  const template = document.createElement('template')
  template.innerHTML = html
  const md = nodesToMarkdown(template.content.childNodes)
  return md === '' ? '' : md + '\n'
}
