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
import { TOOLS, type Tool } from '../../lib/editorTools'

const ICONS: Record<Tool, LucideIcon> = {
  Bold,
  Italic,
  'Inline code': Code,
  Strikethrough,
  'Heading 1': Heading1,
  'Heading 2': Heading2,
  'Heading 3': Heading3,
  'Bullet list': List,
  'Numbered list': ListOrdered,
  Quote,
  Paragraph: Pilcrow,
  'Code block': Braces,
  Link: Eye,
  Undo: Undo2,
  Redo: Redo2,
}

function ToolButton({ name, onTool }: { name: Tool; onTool: (tool: Tool) => void }) {
  const Icon = ICONS[name]
  return (
    <button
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
}

// The formatting tools of lib/editorTools.ts, each an icon with its name as tooltip and label,
// Undo and Redo at the right end; on phones the row scrolls sideways rather than taking
// several lines.
export function Toolbar({ onTool }: { onTool: (tool: Tool) => void }) {
  const history = TOOLS.filter((t) => 'history' in t)
  return (
    <div role="toolbar" aria-label="Formatting" className="flex items-center gap-0.5 overflow-x-auto border-t border-ink-700 px-2 py-1">
      {TOOLS.filter((t) => !('history' in t)).map((t) => (
        <Fragment key={t.name}>
          {'gap' in t && <span className="mx-1 h-5 w-px shrink-0 bg-ink-600" aria-hidden="true" />}
          <ToolButton name={t.name} onTool={onTool} />
        </Fragment>
      ))}
      <span className="ml-auto flex gap-0.5 pl-2">
        {history.map((t) => (
          <ToolButton key={t.name} name={t.name} onTool={onTool} />
        ))}
      </span>
    </div>
  )
}
