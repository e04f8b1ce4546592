import {
  Bold,
  Braces,
  Code,
  Eye,
  Heading1,
  Heading2,
  Heading3,
  Italic,
  List,
  ListOrdered,
  Pilcrow,
  Quote,
  Redo2,
  Strikethrough,
  Undo2,
  type LucideIcon,
} from 'lucide-react'
import { Fragment } from 'react'

export type Tool =
  | 'Bold'
  | 'Italic'
  | 'Inline code'
  | 'Strikethrough'
  | 'Heading 1'
  | 'Heading 2'
  | 'Heading 3'
  | 'Bullet list'
  | 'Numbered list'
  | 'Quote'
  | 'Paragraph'
  | 'Code block'
  | 'Link'
  | 'Undo'
  | 'Redo'

// In tool-bar order; a separator stands before the tools marked `gap`.
const TOOLS: { name: Tool; icon: LucideIcon; gap?: boolean }[] = [
  { name: 'Bold', icon: Bold },
  { name: 'Italic', icon: Italic },
  { name: 'Inline code', icon: Code },
  { name: 'Strikethrough', icon: Strikethrough },
  { name: 'Heading 1', icon: Heading1, gap: true },
  { name: 'Heading 2', icon: Heading2 },
  { name: 'Heading 3', icon: Heading3 },
  { name: 'Bullet list', icon: List },
  { name: 'Numbered list', icon: ListOrdered },
  { name: 'Quote', icon: Quote },
  { name: 'Paragraph', icon: Pilcrow },
  { name: 'Code block', icon: Braces },
  { name: 'Link', icon: Eye, gap: true },
]

// The formatting tools, each an icon with its name as tooltip and label; on phones the row
// scrolls sideways rather than taking several lines.
export function Toolbar({ onTool }: { onTool: (tool: Tool) => void }) {
  const button = (name: Tool, Icon: LucideIcon) => (
    <button
      key={name}
      type="button"
      title={name}
      aria-label={name}
      onMouseDown={(e) => e.preventDefault()} // keep the selection in the visual area
      onClick={() => onTool(name)}
      className="grid size-8 shrink-0 cursor-pointer place-items-center rounded-md text-ink-300 transition-colors hover:bg-ink-700 hover:text-ink-50 focus-visible:outline-2 focus-visible:outline-sky-400"
    >
      <Icon className="size-4" aria-hidden="true" />
    </button>
  )
  return (
    <div role="toolbar" aria-label="Formatting" className="flex items-center gap-0.5 overflow-x-auto border-t border-ink-700 px-2 py-1">
      {TOOLS.map(({ name, icon, gap }) => (
        <Fragment key={name}>
          {gap && <span className="mx-1 h-5 w-px shrink-0 bg-ink-600" aria-hidden="true" />}
          {button(name, icon)}
        </Fragment>
      ))}
      <span className="ml-auto flex gap-0.5 pl-2">
        {button('Undo', Undo2)}
        {button('Redo', Redo2)}
      </span>
    </div>
  )
}
