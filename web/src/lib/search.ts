// What the client shows of the server's content search: snippets drawn as text with their
// marks (never as HTML), and headings without their audience markers.

export interface SnippetPart {
  text: string
  mark: boolean
}

const ENTITIES: Record<string, string> = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", '#39': "'" }

function unescape(html: string): string {
  return html.replace(/&(amp|lt|gt|quot|apos|#39);/g, (_, name: string) => ENTITIES[name])
}

// The pieces of a snippet (HTML-escaped text, each match in <mark>…</mark>), in order.
export function snippetParts(snippet: string): SnippetPart[] {
  const parts: SnippetPart[] = []
  const re = /<mark>(.*?)<\/mark>/g
  let at = 0
  for (let m = re.exec(snippet); m !== null; m = re.exec(snippet)) {
    if (m.index > at) parts.push({ text: unescape(snippet.slice(at, m.index)), mark: false })
    parts.push({ text: unescape(m[1]), mark: true })
    at = re.lastIndex
  }
  if (at < snippet.length) parts.push({ text: unescape(snippet.slice(at)), mark: false })
  return parts
}

// A section heading as a reader sees it: without comments (audience markers), blanks closed up.
export function shownHeading(heading: string): string {
  return heading.replace(/<!--[\s\S]*?-->/g, ' ').replace(/\s+/g, ' ').trim()
}
