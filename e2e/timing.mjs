#!/usr/bin/env node
// How long the first paint of real content takes in headless chromium: from navigation start
// to the rendered body of the reader for the largest document of data/docs, beside the same
// for the index page (its list of documents). Each page is loaded RUNS times, in turns, each
// time in a fresh browser context (nothing cached); prints the median and the spread.
//
//   make build && node e2e/timing.mjs                 # build/release/pellor
//   PELLOR_BINARY=build/test/pellor RUNS=20 node e2e/timing.mjs
import { spawn } from 'node:child_process'
import { accessSync, constants, cpSync, mkdtempSync, readdirSync, rmSync, statSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { delimiter, dirname, join, resolve } from 'node:path'
import { createInterface } from 'node:readline'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..')
const binary = process.env.PELLOR_BINARY ?? join(repo, 'build/release/pellor')
const runs = Number(process.env.RUNS ?? 15)

const root = mkdtempSync(join(tmpdir(), 'pellor-timing-'))
cpSync(join(repo, 'data/docs'), join(root, 'docs'), { recursive: true })
const docs = readdirSync(join(root, 'docs')).filter((f) => f.endsWith('.md'))
const largest = docs.sort((a, b) => statSync(join(root, 'docs', b)).size - statSync(join(root, 'docs', a)).size)[0]

const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith('PELLOR_') && !k.startsWith('ORVANE_')))
const server = spawn(binary, ['-addr', '127.0.0.1:0', '-data', root, '-log-format', 'json'], { env, stdio: ['ignore', 'pipe', 'inherit'] })
const addr = await new Promise((ok, fail) => {
  createInterface({ input: server.stdout }).on('line', (l) => l.includes('pellor listening') && ok(JSON.parse(l).addr))
  server.once('exit', () => fail(new Error('pellor exited')))
})
const base = `http://${addr}`

process.on('exit', () => server.kill('SIGKILL'))

const onPath = (name) =>
  (process.env.PATH ?? '').split(delimiter).map((d) => join(d, name)).find((f) => {
    try {
      accessSync(f, constants.X_OK)
      return true
    } catch {
      return false
    }
  })
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM ?? onPath('chromium'),
  args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
})

// Milliseconds from navigation start until `selector` is in the page with content.
async function time(path, selector) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } })
  const page = await context.newPage()
  await page.addInitScript((sel) => {
    new MutationObserver((_, obs) => {
      const el = document.querySelector(sel)
      if (el && el.textContent.trim() !== '') {
        window.__shown = performance.now()
        obs.disconnect()
      }
    }).observe(document, { childList: true, subtree: true })
  }, selector)
  await page.goto(base + path)
  await page.waitForFunction(() => window.__shown !== undefined)
  const ms = await page.evaluate(() => window.__shown)
  await context.close()
  return ms
}

const summary = (xs) => {
  const s = [...xs].sort((a, b) => a - b)
  return { median: s[Math.floor(s.length / 2)], min: s[0], max: s[s.length - 1] }
}

// The two pages take turns, so that both see the same load on a busy machine.
const pages = [
  ['index (document list)', '/', 'main section[aria-label="Documents"] li'],
  [`reader, ${largest} (${statSync(join(root, 'docs', largest)).size} bytes)`, '/docs/' + largest.replace(/\.md$/, ''), 'article.md-body'],
]
const samples = pages.map(() => [])
for (const [, path, selector] of pages) await time(path, selector) // warm the server's page cache
for (let i = 0; i < runs; i++) {
  for (const [n, [, path, selector]] of pages.entries()) samples[n].push(await time(path, selector))
}
const rows = pages.map(([name], n) => [name, summary(samples[n])])
await browser.close()
server.kill('SIGTERM')
await new Promise((r) => server.once('exit', r))
rmSync(root, { recursive: true, force: true })

console.log(`navigation start → rendered content, headless chromium, ${runs} loads each, ${binary}`)
for (const [name, { median, min, max }] of rows) {
  console.log(`${name.padEnd(44)} median ${median.toFixed(1).padStart(6)} ms   (min ${min.toFixed(1)}, max ${max.toFixed(1)})`)
}
console.log(`reader / index: ${(rows[1][1].median / rows[0][1].median).toFixed(2)}`)
