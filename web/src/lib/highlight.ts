// Syntax highlighting of the code blocks in `root` that name a language highlight.js knows
// here. The highlighter is fetched on the first call that finds such a block, so pages
// without code never load it. Blocks without a language stay as they are (no guessing).
export async function highlightCode(root: HTMLElement | null): Promise<void> {
  const blocks = Array.from(root?.querySelectorAll<HTMLElement>('pre code[class*="language-"]') ?? []).filter(
    (c) => !c.dataset.highlighted,
  )
  if (blocks.length === 0) return
  const { default: hljs } = await import('./hljs')
  for (const code of blocks) {
    const lang = /language-([\w+#.-]+)/.exec(code.className)?.[1]
    if (!code.isConnected || !lang || !hljs.getLanguage(lang)) continue
    const { value } = hljs.highlight(code.textContent ?? '', { language: lang, ignoreIllegals: true })
    code.innerHTML = value // highlight.js escapes the text it wraps in its spans
    code.dataset.highlighted = 'yes'
    code.classList.add('hljs')
  }
}
