// The formatting tools on the visual area: the browser's editing commands, and the few that
// are built by hand (inline code, headings that toggle, links).
import type { Tool } from './Toolbar'

// The browser's editing command on the focused editable area.
const exec = (command: string, value?: string) => document.execCommand(command, false, value)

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

const COMMANDS: Partial<Record<Tool, [string, string?]>> = {
  Bold: ['bold'],
  Italic: ['italic'],
  Strikethrough: ['strikeThrough'],
  'Bullet list': ['insertUnorderedList'],
  'Numbered list': ['insertOrderedList'],
  Quote: ['formatBlock', 'blockquote'],
  Paragraph: ['formatBlock', 'p'],
  'Code block': ['formatBlock', 'pre'],
  Undo: ['undo'],
  Redo: ['redo'],
}

// Runs `tool` on the focused area (all but Link, which asks for its target first).
export function applyTool(tool: Tool, area: HTMLElement): void {
  if (tool === 'Inline code') return inlineCode(area)
  if (tool === 'Heading 1' || tool === 'Heading 2' || tool === 'Heading 3') {
    const level = 'H' + tool.slice(-1)
    return reformat(area, currentBlock(area)?.tagName === level ? 'p' : level.toLowerCase())
  }
  const command = COMMANDS[tool]
  if (!command) return
  if (command[0] === 'formatBlock') return reformat(area, command[1]!)
  exec(...command)
}

// Another kind of block: the section chip (which the browser would leave behind in a block of
// its own) goes with the text.
function reformat(area: HTMLElement, tag: string) {
  const block = currentBlock(area)
  const chips = block ? Array.from(block.querySelectorAll('[data-chip]')) : []
  chips.forEach((c) => c.remove())
  exec('formatBlock', tag)
  currentBlock(area)?.append(...chips)
}

export function createLink(target: string): void {
  exec('createLink', target)
}
