// Lighthouse on the web client, in Debian's chromium: the index and a long reader page of the
// browser tests' realistic data root (e2e/corpus.mjs), as a phone and as a desktop. Prints a
// table of the four category scores and every audit that lost points, and fails unless
// accessibility and best practices score 100 and SEO at least 95 everywhere.
//
//   PELLOR_BIN=build/release/pellor node bench/lighthouse/run.mjs
//
// CHROMIUM names the browser (else the first chromium on PATH).
import { spawn } from 'node:child_process'
import { accessSync, constants, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { delimiter, dirname, join, resolve } from 'node:path'
import { createInterface } from 'node:readline'
import { fileURLToPath } from 'node:url'
import * as chromeLauncher from 'chrome-launcher'
import lighthouse from 'lighthouse'
import desktopConfig from 'lighthouse/core/config/desktop-config.js'
import { corpus, CORPUS_ENV, postComments } from '../../e2e/corpus.mjs'

const REPO = resolve(dirname(fileURLToPath(import.meta.url)), '../..')
const PELLOR = resolve(REPO, process.env.PELLOR_BIN ?? 'build/release/pellor')
const PAGES = [
  ['index', '/'],
  ['long reader page', '/docs/manual-1'],
]
const BARS = { accessibility: 100, 'best-practices': 100, seo: 95 }

function chromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM
  for (const dir of (process.env.PATH ?? '').split(delimiter)) {
    try {
      accessSync(join(dir, 'chromium'), constants.X_OK)
      return join(dir, 'chromium')
    } catch {
      // not here
    }
  }
  throw new Error('chromium not found on PATH')
}

async function startPellor() {
  const root = mkdtempSync(join(tmpdir(), 'pellor-lighthouse-'))
  mkdirSync(join(root, 'docs'))
  const { docs, comments } = corpus()
  for (const [slug, md] of Object.entries(docs)) writeFileSync(join(root, 'docs', slug + '.md'), md)
  const env = { ...Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith('PELLOR_') && !k.startsWith('ORVANE_'))), ...CORPUS_ENV }
  const proc = spawn(PELLOR, ['-addr', '127.0.0.1:0', '-data', root, '-log-format', 'json'], { env, stdio: ['ignore', 'pipe', 'inherit'] })
  const addr = await new Promise((ok, fail) => {
    proc.once('exit', (code) => fail(new Error(`pellor exited with ${code}`)))
    createInterface({ input: proc.stdout }).on('line', (line) => {
      if (line.includes('"pellor listening"')) ok(JSON.parse(line).addr)
    })
  })
  const base = `http://${addr}`
  await postComments(base, comments)
  return {
    base,
    stop: () => {
      proc.kill('SIGTERM')
      rmSync(root, { recursive: true, force: true })
    },
  }
}

async function audit(url, desktop) {
  const flags = ['--headless=new', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync']
  if (process.getuid?.() === 0) flags.push('--no-sandbox') // chromium refuses to start as root otherwise
  const chrome = await chromeLauncher.launch({ chromePath: chromium(), chromeFlags: flags })
  try {
    const options = { port: chrome.port, output: 'json', logLevel: 'error', onlyCategories: ['performance', 'accessibility', 'best-practices', 'seo'] }
    const result = await lighthouse(url, options, desktop ? desktopConfig : undefined)
    return result.lhr
  } finally {
    await chrome.kill()
  }
}

const server = await startPellor()
const rows = []
const lost = []
let failed = false
try {
  for (const [name, path] of PAGES) {
    for (const desktop of [false, true]) {
      const lhr = await audit(server.base + path, desktop)
      const score = (id) => Math.round((lhr.categories[id]?.score ?? 0) * 100)
      const form = desktop ? 'desktop' : 'mobile'
      rows.push(`| ${name} | ${form} | ${score('performance')} | ${score('accessibility')} | ${score('best-practices')} | ${score('seo')} |`)
      for (const [id, bar] of Object.entries(BARS)) if (score(id) < bar) failed = true
      for (const id of ['accessibility', 'best-practices', 'seo']) {
        for (const ref of lhr.categories[id].auditRefs) {
          const a = lhr.audits[ref.id]
          if (ref.weight > 0 && a.score !== null && a.score < 1) lost.push(`${name} (${form}), ${id}: ${a.id} — ${a.title}`)
        }
      }
    }
  }
} finally {
  server.stop()
}
console.log('| page | form | performance | accessibility | best practices | SEO |')
console.log('|---|---|---:|---:|---:|---:|')
for (const r of rows) console.log(r)
for (const l of lost) console.log('lost: ' + l)
if (failed) {
  console.error('lighthouse: below the bars (accessibility 100, best practices 100, SEO 95)')
  process.exit(1)
}
