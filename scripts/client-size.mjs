#!/usr/bin/env node
// The sizes the web client keeps to: no function longer than 100 lines and no file longer than
// 800 lines in web/src, tests and generated files aside. Prints what is over and fails then;
// --top N also lists the N longest functions, and --total the lines of all of web/src.
// Reads the sources with the TypeScript of web/tools (a function is any function, arrow
// function, method or accessor, from its first line to its last, nested ones included in
// theirs).
//
//   scripts/client-size.mjs            make lint's check
//   scripts/client-size.mjs --top 10   and the ten longest functions

import { readdirSync, readFileSync } from 'node:fs'
import { createRequire } from 'node:module'
import { dirname, join, relative } from 'node:path'
import { fileURLToPath } from 'node:url'

const repo = join(dirname(fileURLToPath(import.meta.url)), '..')
const ts = createRequire(join(repo, 'web/tools/package.json'))('typescript')

export const MAX_FUNCTION_LINES = 100
export const MAX_FILE_LINES = 800

const isTest = (path) => /\.test\.tsx?$/.test(path)
const isGenerated = (text) => text.startsWith('// @generated')

function* files(dir) {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name)
    if (entry.isDirectory()) yield* files(path)
    else yield path
  }
}

const lineCount = (text) => text.split('\n').length - (text.endsWith('\n') ? 1 : 0)

// What a function is called where it stands: its own name, the name it is assigned to, or the
// call it is handed to.
function nameOf(node, source) {
  if (node.name) return node.name.getText(source)
  const parent = node.parent
  if (ts.isVariableDeclaration(parent) || ts.isPropertyAssignment(parent) || ts.isPropertyDeclaration(parent)) return parent.name.getText(source)
  if (ts.isCallExpression(parent)) return `(callback of ${parent.expression.getText(source).slice(0, 40)})`
  if (ts.isJsxExpression(parent)) return '(in JSX)'
  return '(anonymous)'
}

function functionsOf(path, text) {
  const kind = path.endsWith('.tsx') ? ts.ScriptKind.TSX : ts.ScriptKind.TS
  const source = ts.createSourceFile(path, text, ts.ScriptTarget.Latest, true, kind)
  const out = []
  const visit = (node) => {
    if (ts.isFunctionLike(node) && 'body' in node && node.body) {
      const start = source.getLineAndCharacterOfPosition(node.getStart(source)).line
      const end = source.getLineAndCharacterOfPosition(node.getEnd()).line
      out.push({ name: nameOf(node, source), line: start + 1, lines: end - start + 1 })
    }
    ts.forEachChild(node, visit)
  }
  visit(source)
  return out
}

export function measure(root = join(repo, 'web/src')) {
  const result = { total: 0, files: [], functions: [] }
  for (const path of files(root)) {
    const text = readFileSync(path, 'utf8')
    const lines = lineCount(text)
    result.total += lines
    if (isTest(path) || isGenerated(text)) continue
    const where = relative(repo, path)
    result.files.push({ file: where, lines })
    if (/\.tsx?$/.test(path)) for (const f of functionsOf(path, text)) result.functions.push({ ...f, file: where })
  }
  result.files.sort((a, b) => b.lines - a.lines)
  result.functions.sort((a, b) => b.lines - a.lines)
  return result
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const args = process.argv.slice(2)
  const top = args.includes('--top') ? Number(args[args.indexOf('--top') + 1]) : 0
  const { total, files: all, functions } = measure()
  if (args.includes('--total')) console.log(`web/src: ${total} lines`)
  for (const f of functions.slice(0, top)) console.log(`${String(f.lines).padStart(4)}  ${f.file}:${f.line}  ${f.name}`)
  const long = functions.filter((f) => f.lines > MAX_FUNCTION_LINES)
  const big = all.filter((f) => f.lines > MAX_FILE_LINES)
  for (const f of long) console.error(`${f.file}:${f.line}: ${f.name} has ${f.lines} lines (at most ${MAX_FUNCTION_LINES})`)
  for (const f of big) console.error(`${f.file}: ${f.lines} lines (at most ${MAX_FILE_LINES})`)
  if (long.length > 0 || big.length > 0) process.exit(1)
}
