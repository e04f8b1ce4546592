import { describe, expect, it } from 'vitest'
import vectors from '../../../testdata/slugs.json'
import { LATIN_FOLD, slugify } from './slugify'

describe('slugify', () => {
  // The cases every maker of slugs must agree on.
  it.each(vectors.slugify.map((v) => [v.in, v.out]))('%j → %j', (input, want) => {
    expect(slugify(input)).toBe(want)
  })

  it('folds exactly the 74 letters of the server table', () => {
    expect(LATIN_FOLD.size).toBe(74)
    for (const [from, to] of LATIN_FOLD) {
      expect(slugify(from)).toBe(to)
    }
  })

  it.each([
    ['İstanbul', 'istanbul'], // simple lower-case mapping: one letter, no combining dot
    ['K', 'k'], // the Kelvin sign lower-cases to k
    ['a\uD800b', 'a-b'], // a lone surrogate is a separator
    ['😀 emoji 😀', 'emoji'],
    ['Core Service API', 'core-service-api'],
    ['Ça  va   très', 'ca-va-tres'],
  ])('%j → %j', (input, want) => {
    expect(slugify(input)).toBe(want)
  })
})
