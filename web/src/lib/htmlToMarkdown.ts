// The visual editor's HTML back to Markdown, after every change. Browsers write different HTML
// for the same edit, so this reads elements by their meaning, not by their exact shape.

function escapeText(text: string): string {
  return text.replace(/[\\`*_[\]]/g, '\\$&').replace(/\u00a0/g, ' ')
}

const wrap = (mark: string, inner: string, close = mark) => {
  const t = inner.trim()
  return t === '' ? '' : mark + t + close
}

const children = (node: Node): string => Array.from(node.childNodes, convert).join('')

function convertList(list: Element): string {
  const ordered = list.tagName === 'OL'
  let n = 0
  let out = ''
  for (const item of Array.from(list.children)) {
    if (item.tagName !== 'LI') continue
    n += 1
    const marker = ordered ? `${n}. ` : '- '
    const lines = children(item)
      .split('\n')
      .filter((line) => line.trim() !== '')
    out += lines.map((line, i) => (i === 0 ? marker : '  ') + line).join('\n') + '\n'
  }
  // The leading line feed puts a list nested in an item on lines of its own, under the item's
  // text (browsers write <li>text<ul>... without a line break between).
  return '\n' + out + '\n'
}

function convertTable(table: Element): string {
  const rows = Array.from(table.querySelectorAll('tr')).filter((tr) => tr.closest('table') === table)
  if (rows.length === 0) return ''
  const cells = (tr: Element) =>
    Array.from(tr.children)
      .filter((c) => c.tagName === 'TH' || c.tagName === 'TD')
      .map((c) => children(c).replace(/\s+/g, ' ').trim())
  const line = (texts: string[]) => '| ' + texts.join(' | ') + ' |\n'
  const [head, ...body] = rows.map(cells)
  return line(head) + line(head.map(() => '---')) + body.map(line).join('') + '\n'
}

function convert(node: Node): string {
  if (node.nodeType === Node.TEXT_NODE) return escapeText(node.nodeValue ?? '')
  if (node.nodeType !== Node.ELEMENT_NODE) return '' // comments and the like
  const el = node as Element
  const tag = el.tagName.toLowerCase()

  if (tag === 'ul' || tag === 'ol') return convertList(el)
  if (tag === 'table') return convertTable(el)
  if (tag === 'code' && el.parentElement?.tagName === 'PRE') {
    const lang = /language-([\w+-]+)/.exec(el.getAttribute('class') ?? '')?.[1] ?? ''
    const raw = (el.textContent ?? '').replace(/\n$/, '')
    return '\n```' + lang + '\n' + raw + '\n```\n\n'
  }

  const inner = children(el)
  switch (tag) {
    case 'h1':
    case 'h2':
    case 'h3':
    case 'h4':
    case 'h5':
    case 'h6':
      return '#'.repeat(Number(tag[1])) + ' ' + inner.trim() + '\n\n'
    case 'p':
    case 'div': {
      const t = inner.trim()
      return t === '' ? '' : t + '\n\n'
    }
    case 'br':
      return '  \n'
    case 'hr':
      return '---\n\n'
    case 'strong':
    case 'b':
      return wrap('**', inner)
    case 'em':
    case 'i':
      return wrap('*', inner)
    case 'u':
      return wrap('<u>', inner, '</u>')
    case 's':
    case 'del':
      return wrap('~~', inner)
    case 'mark':
      return wrap('==', inner)
    case 'code':
      return wrap('`', inner)
    case 'a': {
      const href = el.getAttribute('href') ?? ''
      const label = inner.trim() || href
      return href ? `[${label}](${href})` : label
    }
    case 'img':
      return `![${el.getAttribute('alt') ?? ''}](${el.getAttribute('src') ?? ''})`
    case 'blockquote':
      return (
        inner
          .trim()
          .split('\n')
          .map((line) => (line === '' ? '>' : '> ' + line))
          .join('\n') + '\n\n'
      )
    case 'li':
      return inner.trim() + '\n'
    default:
      return inner // span, pre, thead, tbody, ...
  }
}

export function htmlToMarkdown(html: string): string {
  if (html === '') return ''
  const template = document.createElement('template')
  template.innerHTML = html
  return (
    children(template.content)
      .replace(/[ \t]+$/gm, '')
      .replace(/\n{3,}/g, '\n\n')
      .trim() + '\n'
  )
}
