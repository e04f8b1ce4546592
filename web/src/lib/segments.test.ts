import { describe, expect, it } from 'vitest'
import vectors from '../../../testdata/segments.json'
import { audienceMarkdown, classifyHeading, markdownBefore, parseSegments, splitSections, viewSections } from './segments'

// The cases every reader of documents must split and classify alike (testdata/segments.json).
describe('classifyHeading', () => {
  it.each(vectors.classifyHeading.map((v) => [v.heading, v.audience]))('%j → %s', (heading, want) => {
    expect(classifyHeading(heading)).toBe(want)
  })
})

describe('shared segment vectors', () => {
  it.each(vectors.parseSegments.map((v) => [v.name, v.markdown, v.segments]))('parseSegments: %s', (_name, markdown, want) => {
    expect(parseSegments(markdown)).toEqual(want)
  })

  it.each(vectors.audienceMarkdown.map((v) => [v.audience, v.markdown, v.view]))('audienceMarkdown for %j', (audience, markdown, want) => {
    expect(audienceMarkdown(markdown, audience)).toBe(want)
  })
})

const guide = [
  '# Guide',
  '',
  'Intro text.',
  '',
  '## For Users',
  'User part.',
  '',
  '## Troubleshooting',
  'Shared part.',
  '### Deeper heading',
  'Still shared.',
  '',
  '## For Operators',
  'Operator part.',
  '',
].join('\n')

describe('parseSegments', () => {
  it('splits intro, shared and audience sections in document order', () => {
    const seg = parseSegments(guide)
    expect(seg.intro).toBe('# Guide\n\nIntro text.')
    expect(seg.user).toBe('## For Users\nUser part.')
    expect(seg.common).toBe('## Troubleshooting\nShared part.\n### Deeper heading\nStill shared.')
    expect(seg.operator).toBe('## For Operators\nOperator part.')
    expect(seg.developer).toBe('')
    expect(seg.order).toEqual([
      { heading: 'For Users', role: 'user' },
      { heading: 'Troubleshooting', role: 'common' },
      { heading: 'For Operators', role: 'operator' },
    ])
  })

  it('joins several chunks of one audience with a blank line', () => {
    const seg = parseSegments('intro\n## Usage\na\n## FAQ\nb\n## Using it\nc\n')
    expect(seg.user).toBe('## Usage\na\n\n## Using it\nc')
    expect(seg.common).toBe('## FAQ\nb')
  })

  it('makes a leading section the intro, shown to everybody', () => {
    const seg = parseSegments('## For Users\nFirst.\n\n## For Operators\nSecond.')
    expect(seg.intro).toBe('## For Users\nFirst.')
    expect(seg.user).toBe('')
    expect(seg.order.map((o) => o.role)).toEqual(['user', 'operator'])
  })

  it.each([
    ['### Level three', 0],
    [' ## Indented', 0],
    ['##NoBlank', 0],
    ['##   ', 0],
    ['# Level one', 0],
    ['Setext\n---', 0],
    ['##\tTabbed', 1],
    ['```\n## In a fence\n```', 1], // fences are not looked at
  ])('section heading in %j: %i', (text, count) => {
    expect(parseSegments('intro\n' + text).order).toHaveLength(count)
  })

  it('keeps a carriage return inside the line but not in the heading text', () => {
    const seg = parseSegments('intro\r\n## Deployment\r\nbody\r\n')
    expect(seg.order).toEqual([{ heading: 'Deployment', role: 'operator' }])
    expect(seg.operator).toBe('## Deployment\r\nbody')
  })

  it.each([[''], [null], [undefined], ['\n\n  \n']])('gives empty parts for %j', (text) => {
    expect(parseSegments(text)).toEqual({ intro: '', common: '', user: '', operator: '', developer: '', order: [] })
  })

  it('takes the marker text into the outline', () => {
    expect(parseSegments('x\n## Install <!-- pellor:operator -->\n').order).toEqual([
      { heading: 'Install <!-- pellor:operator -->', role: 'operator' },
    ])
  })
})

describe('audienceMarkdown', () => {
  it('shows intro, then shared, then the audience, without the other audiences', () => {
    expect(audienceMarkdown(guide, 'operator')).toBe(
      '# Guide\n\nIntro text.\n\n## Troubleshooting\nShared part.\n### Deeper heading\nStill shared.\n\n## For Operators\nOperator part.',
    )
    expect(audienceMarkdown(guide, 'developer')).not.toContain('User part.')
    expect(audienceMarkdown(guide, 'user')).toContain('User part.')
  })

  it('shows a document without sections the same to everybody', () => {
    const text = '# Plain\n\nNo sections here.\n'
    const views = ['user', 'operator', 'developer'].map((a) => audienceMarkdown(text, a))
    expect(new Set(views).size).toBe(1)
    expect(views[0]).toBe('# Plain\n\nNo sections here.')
  })

  it.each([[null], [''], ['admin']])('returns the text unchanged for audience %j', (audience) => {
    expect(audienceMarkdown(guide, audience)).toBe(guide)
  })
})

describe('splitSections', () => {
  it('numbers the parts as the server search does: the intro first', () => {
    expect(splitSections(guide).map((s) => [s.heading, s.role])).toEqual([
      [null, 'common'],
      ['For Users', 'user'],
      ['Troubleshooting', 'common'],
      ['For Operators', 'operator'],
    ])
    expect(viewSections(splitSections(guide), 'operator')).toEqual([0, 2, 3])
  })

  // On every shared vector: the view put together from the parts is audienceMarkdown's.
  it.each(vectors.parseSegments.map((v) => [v.name, v.markdown]))('agrees with audienceMarkdown: %s', (_name, markdown) => {
    const sections = splitSections(markdown)
    for (const audience of ['user', 'operator', 'developer'] as const) {
      const view = viewSections(sections, audience).map((i) => sections[i].text).join('\n\n')
      expect(view).toBe(audienceMarkdown(markdown, audience))
    }
  })

  it.each([
    ['operator', 0, ''],
    ['operator', 2, '# Guide\n\nIntro text.'],
    ['operator', 3, '# Guide\n\nIntro text.\n\n## Troubleshooting\nShared part.\n### Deeper heading\nStill shared.'],
    ['operator', 1, null], // the users' section is not in the operator view
    ['user', 1, '# Guide\n\nIntro text.\n\n## Troubleshooting\nShared part.\n### Deeper heading\nStill shared.'],
    ['user', 9, null],
  ] as const)('in the %s view, part %i comes after %j', (audience, index, want) => {
    expect(markdownBefore(guide, audience, index)).toBe(want)
  })
})
