// The editor's two modes and its formatting tools: the table the tool bar, the keyboard and
// the visual area share. Each tool runs on the focused visual area: most are the browser's
// editing commands, a few are built by hand (inline code, headings that toggle, blocks that
// keep the section chip), and Link first asks for its target.
//
//   const tool = toolNamed('Bold')
//   area.focus(); tool.apply(area)

export type EditorMode = 'visual' | 'source'
export const VISUAL: EditorMode = 'visual'
export const SOURCE: EditorMode = 'source'

export interface ToolInfo {
  name: string
  // Ctrl or Cmd with this key runs it in the visual mode.
  key?: string
  // A separator stands before it in the tool bar.
  gap?: boolean
  // Undo and Redo: at the bar's right end; in the source mode they do nothing, without a hint.
  history?: boolean
  // Asked for with the browser's prompt before the tool runs, which gets the answer.
  ask?: { question: string; start: string }
  apply: (area: HTMLElement, answer?: string) => void
}

// The browser's editing command on the focused editable area.
const exec = (command: string, value?: string) => document.execCommand(command, false, value)
const command = (name: string) => () => void exec(name)

function currentBlock(area: HTMLElement): Element | null {
  let node: Node | null = window.getSelection()?.anchorNode ?? null
  while (node && node !== area) {
    if (node instanceof Element && /^(H[1-6]|P|DIV|PRE|BLOCKQUOTE|LI)$/.test(node.tagName)) return node
    node = node.parentNode
  }
  return null
}

// The selection when it is a non-empty one inside `area`.
export function selectionIn(area: HTMLElement): Selection | null {
  const sel = window.getSelection()
  return sel && sel.rangeCount > 0 && !sel.isCollapsed && area.contains(sel.anchorNode) ? sel : null
}

// Without a selection the text "`code`"; with one, the selection in a code element, selected.
function inlineCode(area: HTMLElement) {
  const sel = selectionIn(area)
  if (!sel) {
    exec('insertText', '`code`')
    return
  }
  const range = sel.getRangeAt(0)
  const code = document.createElement('code')
  code.textContent = range.toString()
  range.deleteContents()
  range.insertNode(code)
  const inside = document.createRange()
  inside.selectNodeContents(code)
  sel.removeAllRanges()
  sel.addRange(inside)
}

// Another kind of block: the section chip (which the browser would leave behind in a block of
// its own) goes with the text.
const block = (tag: string) => (area: HTMLElement) => {
  const current = currentBlock(area)
  const chips = current ? Array.from(current.querySelectorAll('[data-chip]')) : []
  chips.forEach((c) => c.remove())
  exec('formatBlock', tag)
  currentBlock(area)?.append(...chips)
}

// A heading of `level`, or a paragraph again when the block is one already.
const heading = (level: number) => (area: HTMLElement) => block(currentBlock(area)?.tagName === `H${level}` ? 'p' : `h${level}`)(area)

// In tool-bar order.
export const TOOLS = [
  { name: 'Bold', key: 'b', apply: command('bold') },
  { name: 'Italic', key: 'i', apply: command('italic') },
  { name: 'Inline code', apply: inlineCode },
  { name: 'Strikethrough', apply: command('strikeThrough') },
  { name: 'Heading 1', gap: true, apply: heading(1) },
  { name: 'Heading 2', apply: heading(2) },
  { name: 'Heading 3', apply: heading(3) },
  { name: 'Bullet list', apply: command('insertUnorderedList') },
  { name: 'Numbered list', apply: command('insertOrderedList') },
  { name: 'Quote', apply: block('blockquote') },
  { name: 'Paragraph', apply: block('p') },
  { name: 'Code block', apply: block('pre') },
  { name: 'Link', key: 'k', gap: true, ask: { question: 'Link target', start: 'https://' }, apply: (_area, target) => void exec('createLink', target) },
  { name: 'Undo', history: true, apply: command('undo') },
  { name: 'Redo', history: true, apply: command('redo') },
] as const satisfies readonly ToolInfo[]

export type Tool = (typeof TOOLS)[number]['name']

export const toolNamed = (name: Tool): ToolInfo => TOOLS.find((t) => t.name === name)!

// The tool Ctrl or Cmd with `key` runs, if any.
export const toolForKey = (key: string): Tool | undefined => TOOLS.find((t: ToolInfo) => t.key === key.toLowerCase())?.name
