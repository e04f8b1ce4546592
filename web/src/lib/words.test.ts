import { describe, expect, it } from 'vitest'
import { countLines, countWords } from './words'

describe('countWords', () => {
  it.each([
    ['', 0],
    ['   \n\t', 0],
    ['# Title\nTwo words', 3],
    ['a-b c_d', 4],
    ['**bold** [link](url) `x` ~y~ | z', 6],
    ['before\n```js\nconst hidden = 1\n```\nafter', 2],
    ['```\na\n```\nmid\n```\nb\n```', 1],
    ['> quote # ## ###', 1],
  ])('%j has %i words', (md, want) => {
    expect(countWords(md)).toBe(want)
  })
})

describe('countLines', () => {
  it.each([
    ['', 1],
    ['one', 1],
    ['# Title\nTwo words', 2],
    ['a\n', 2],
    ['a\r\nb', 2],
  ])('%j has %i lines', (text, want) => {
    expect(countLines(text)).toBe(want)
  })
})
