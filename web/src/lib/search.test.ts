import { describe, expect, it } from 'vitest'
import { shownHeading, snippetParts } from './search'

describe('snippetParts', () => {
  it.each([
    ['', []],
    ['plain', [{ text: 'plain', mark: false }]],
    [
      '…the <mark>Deploying</mark> step &amp; <mark>deployment</mark>',
      [
        { text: '…the ', mark: false },
        { text: 'Deploying', mark: true },
        { text: ' step & ', mark: false },
        { text: 'deployment', mark: true },
      ],
    ],
    ['&lt;script&gt;alert(1)&lt;/script&gt; &quot;q&quot; &#39;s', [{ text: '<script>alert(1)</script> "q" \'s', mark: false }]],
    ['&amp;lt; stays text', [{ text: '&lt; stays text', mark: false }]],
  ])('%j', (snippet, want) => {
    expect(snippetParts(snippet)).toEqual(want)
  })
})

describe('shownHeading', () => {
  it.each([
    ['Installing <!-- pellor:operator -->', 'Installing'],
    ['<!--pellor:user--> Getting  started', 'Getting started'],
    ['FAQ', 'FAQ'],
  ])('%j → %j', (heading, want) => {
    expect(shownHeading(heading)).toBe(want)
  })
})
