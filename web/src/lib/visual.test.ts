// @vitest-environment jsdom
// The round trip of the visual editor, over every sample document and a corpus of tricky
// Markdown (testdata/markdown): opened and converted back without an edit it is the same
// text; an edit in one block leaves every other block as it was written and every section
// with its audience; and even when every block goes through the converter, the text renders
// to the same HTML and splits into the same audience sections.
import { describe, expect, it } from 'vitest'
import { nodesToMarkdown } from './htmlToMarkdown'
import { renderMarkdown } from './markdown'
import { parseSegments } from './segments'
import { buildVisual, decorateHeadings, setChipAudience, snapshotVisual, visualMarkdown } from './visual'

const files = {
  ...import.meta.glob<string>('../../../data/docs/*.md', { query: '?raw', import: 'default', eager: true }),
  ...import.meta.glob<string>('../../../testdata/markdown/*.md', { query: '?raw', import: 'default', eager: true }),
}
const DOCUMENTS: (readonly [string, string])[] = [
  ...Object.entries(files).map(([path, text]) => [path.replace(/^(\.\.\/)+/, ''), text] as const),
  ['crlf', '# Windows\r\n\r\n## For Users\r\nText.\r\n'],
  ['empty', ''],
]

function open(markdown: string) {
  const area = document.createElement('div')
  const { fragment, model } = buildVisual(markdown)
  area.append(fragment)
  snapshotVisual(area, model)
  return { area, model }
}

// HTML compared by its elements and text, not by the line feeds between tags.
function normalised(html: string): string {
  const host = document.createElement('div')
  host.innerHTML = html
  return host.innerHTML.replace(/>\s+</g, '><').replace(/\s+/g, ' ').trim()
}

// Headings and their audiences, as the reader's outline and views see them.
const sections = (md: string) => parseSegments(md).order.map((e) => e.role)

// The last text node of `el` that the user can type into.
function lastText(el: Element): Text | null {
  const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT, {
    acceptNode: (n) => (n.parentElement?.closest('[data-raw],[data-chip],pre') ? NodeFilter.FILTER_REJECT : NodeFilter.FILTER_ACCEPT),
  })
  let last: Text | null = null
  for (let n = walker.nextNode(); n; n = walker.nextNode()) if ((n.nodeValue ?? '').trim() !== '') last = n as Text
  return last
}

describe.each(DOCUMENTS)('%s', (_, markdown) => {
  it('comes back unchanged when nothing was edited', () => {
    const { area, model } = open(markdown)
    decorateHeadings(area) // what the editor does on every input
    expect(visualMarkdown(area, model)).toBe(markdown)
  })

  it('keeps every other block as written when one is edited', () => {
    const { area: built, model } = open(markdown)
    for (let id = 0; id < model.blocks.length; id++) {
      const area = built.cloneNode(true) as HTMLElement
      const text = lastText(area.querySelector(`[data-block="${id}"]`)!)
      if (!text) continue
      text.nodeValue += ' zz'
      const out = visualMarkdown(area, model)
      expect(out, `block ${id}`).toContain('zz')
      let at = 0
      model.blocks.forEach((b, other) => {
        if (other === id) return
        const found = out.indexOf(b.body, at)
        expect(found, `block ${other} after editing block ${id}`).toBeGreaterThanOrEqual(0)
        at = found + b.body.length
      })
      expect(sections(out), `block ${id}`).toEqual(sections(markdown))
    }
  })

  it('renders the same and keeps its sections when every block is converted', () => {
    const { area } = open(markdown)
    const converted = nodesToMarkdown(area.childNodes)
    expect(normalised(renderMarkdown(converted))).toBe(normalised(renderMarkdown(markdown)))
    expect(sections(converted)).toEqual(sections(markdown))
  })
})

describe('the visual area', () => {
  it('shows every section heading with its audience chip, the marker kept aside', () => {
    const { area } = open('## Install <!-- pellor:operator -->\n\n## Deployment\n\n## FAQ\n\n### Deep <!-- pellor:user -->\n')
    const chips = Array.from(area.querySelectorAll('h2 [data-chip]'), (c) => [c.textContent, c.getAttribute('data-marker')])
    expect(chips).toEqual([
      ['🔵 Operator', '<!-- pellor:operator -->'],
      ['🔵 Operator · by keywords', null],
      ['○ Shared', null],
    ])
    expect(area.querySelector('h3 [data-raw]')?.getAttribute('data-raw')).toBe('<!-- pellor:user -->')
    expect(area.textContent).not.toContain('<!--')
  })

  it('writes a changed audience back as a marker', () => {
    const md = '# T\n\n## Install <!-- pellor:operator -->\nSteps.\n\n## FAQ\nAnswers.\n'
    const { area, model } = open(md)
    const [install, faq] = Array.from(area.querySelectorAll<HTMLElement>('h2 [data-chip]'))
    setChipAudience(install, 'developer')
    setChipAudience(faq, 'user')
    expect([install.textContent, faq.textContent]).toEqual(['🔴 Developer', '🟢 User'])
    expect(visualMarkdown(area, model)).toBe('# T\n\n## Install <!-- pellor:developer -->\nSteps.\n\n## FAQ <!-- pellor:user -->\nAnswers.\n')
    // Back to where they started: the text as it was.
    setChipAudience(install, 'operator')
    setChipAudience(faq, null)
    expect(faq.textContent).toBe('○ Shared')
    expect(visualMarkdown(area, model)).toBe(md)
  })

  it('follows the keywords of a heading as it is typed', () => {
    const { area } = open('## Notes\n')
    area.querySelector('h2')!.firstChild!.nodeValue = 'Deployment notes'
    decorateHeadings(area)
    expect(area.querySelector('[data-chip]')!.textContent).toBe('🔵 Operator · by keywords')
  })

  it('keeps blocks that were deleted around a link definition working', () => {
    const md = 'First [ref][r].\n\nSecond.\n\n[r]: https://example.com/r\n\nThird.\n'
    const { area, model } = open(md)
    area.querySelector('[data-block="2"]')!.remove()
    expect(visualMarkdown(area, model)).toBe('First [ref][r].\n\nSecond.\n\n[r]: https://example.com/r\n')
  })
})
