// @vitest-environment jsdom
import { describe, expect, it } from 'vitest'
import { renderDocument, sectionViews, viewHtml } from './document'

const DOC = ['# Guide', 'Intro.', '## For Users', 'Use it.', '## Troubleshooting', 'Shared.', '## For Operators', 'Run it.', '## Limits', 'Also shared.'].join('\n')

describe('sectionViews', () => {
  it.each([
    ['user', [['for-users', 'user'], ['troubleshooting', 'user'], ['for-operators', 'operator'], ['limits', 'user']]],
    ['operator', [['for-users', 'user'], ['troubleshooting', 'operator'], ['for-operators', 'operator'], ['limits', 'operator']]],
    ['developer', [['for-users', 'user'], ['troubleshooting', 'developer'], ['for-operators', 'operator'], ['limits', 'developer']]],
  ] as const)('leads each section of the %s view to the view that shows it', (audience, want) => {
    const doc = renderDocument(DOC)
    const views = sectionViews(doc, audience)
    expect(views.map((v) => [v.part.id, v.view])).toEqual(want)
    // Each of those views does show the section.
    for (const { part, view } of views) expect(viewHtml(doc, view)).toContain(`id="sec-${part.id}"`)
  })
})
