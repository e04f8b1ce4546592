// Counters shown under the editor.

// Words of a Markdown text: fenced code blocks and Markdown punctuation do not count.
export function countWords(markdown: string): number {
  const text = markdown
    .replace(/```[\s\S]*?```/g, ' ')
    .replace(/[#>*_`~[\]()|-]/g, ' ')
    .trim()
  return text === '' ? 0 : text.split(/\s+/).length
}

// Lines separated by line feeds; an empty text has one.
export function countLines(text: string): number {
  return text.split('\n').length
}
