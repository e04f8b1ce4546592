// @vitest-environment jsdom
import { describe, expect, it } from 'vitest'
import { renderMarkdown, resolveDocLink } from './markdown'

describe('renderMarkdown', () => {
  it.each([[''], [null], [undefined]])('gives nothing for %j', (md) => {
    expect(renderMarkdown(md)).toBe('')
  })

  it('renders GitHub-flavoured Markdown with single line breaks kept', () => {
    const html = renderMarkdown('one\ntwo ~~gone~~ https://example.com\n\n| a | b |\n|---|---|\n| 1 | 2 |')
    expect(html).toContain('one<br>two')
    expect(html).toContain('<del>gone</del>')
    expect(html).toContain('<a href="https://example.com">')
    expect(html).toContain('<table>')
  })

  it('keeps only the allowed tags and attributes', () => {
    const html = renderMarkdown(
      [
        '<script>alert(1)</script>',
        '<p onclick="alert(2)" style="color:red" class="note" data-x="1" aria-label="l">para</p>',
        '<img src="x.png" onerror="alert(3)" alt="pic">',
        '<iframe src="https://example.com"></iframe><form><input name="q"></form>',
        '<a href="javascript:alert(4)">bad</a> <a href="/docs/x" target="_blank" rel="noopener">ok</a>',
        '<ol start="3"><li>three</li></ol><!-- pellor:user -->',
        '',
        '- [x] done',
      ].join('\n'),
    )
    for (const gone of ['<script', 'alert(1)', 'onclick', 'style=', 'data-x', 'aria-label', 'onerror', '<iframe', '<form', '<input', 'javascript:', '<!--']) {
      expect(html).not.toContain(gone)
    }
    for (const kept of ['class="note"', 'alt="pic"', 'src="x.png"', 'target="_blank"', 'rel="noopener"', 'start="3"', '>ok</a>']) {
      expect(html).toContain(kept)
    }
  })
})

describe('resolveDocLink', () => {
  it.each([
    ['setup.md', 'app-guide', 'app-setup'],
    ['/docs/other', 'app-guide', 'other'],
    ['docs/My%20Doc', 'app-guide', 'My Doc'],
    ['/docs/edit', 'app-guide', 'app-docs/edit'], // "edit" is no slug: the path rule applies
    ['guides/setup.md', 'app-guide', 'app-guides/setup'],
    ['setup.md', 'guide', 'guide-setup'], // no "-": the whole slug is the prefix
    ['setup.md', null, 'setup'],
    ['setup', 'app-guide', 'app-setup'],
    ['./setup?x=1#part', 'app-guide', 'app-setup'],
    ['setup', null, null],
    ['#section', 'app-guide', null],
    ['', 'app-guide', null],
    [null, 'app-guide', null],
    ['/', 'app-guide', null],
    ['https://example.com/guide', 'app-guide', null],
    ['http://example.com/', 'app-guide', null],
    // Links to another origin are the browser's, even when their path looks like a document.
    ['https://example.com/docs/other', 'app-guide', null],
    ['https://example.com/readme.md', 'app-guide', null],
    ['mailto:ops@example.com.md', 'app-guide', null],
    ['//cdn.example.com/x.md', 'app-guide', null],
  ])('%j in %j → %j', (href, current, want) => {
    expect(resolveDocLink(href, current)).toBe(want)
  })
})
