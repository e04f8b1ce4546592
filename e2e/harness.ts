// What the browser tests stand on: the real pellor executable on a loopback port with a
// temporary data root, the fake identity service, Debian's chromium driven by playwright-core,
// axe-core run inside the page, and screenshots at desktop and phone widths.
//
//   const server = await startPellor({ docs: { 'app-guide': '# Guide\n' } })
//   const browser = await launchBrowser()
//   const page = await newPage(browser, server)
//   await page.goto(server.base + '/')
//   await checkPage(page, 'index')   // axe at both widths, screenshots under build/
//   await browser.close(); await server.stop()

import { spawn, type ChildProcess } from 'node:child_process'
import { accessSync, constants, cpSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs'
import { createRequire } from 'node:module'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { delimiter, dirname, join, resolve } from 'node:path'
import { createInterface } from 'node:readline'
import { fileURLToPath } from 'node:url'
import { chromium, type Browser, type Page } from 'playwright-core'
import { afterEach, expect } from 'vitest'

export const REPO = resolve(dirname(fileURLToPath(import.meta.url)), '..')
const PELLOR = process.env.PELLOR_BINARY ?? join(REPO, 'build/test/pellor')
const FAKE_ORVANE = process.env.FAKE_ORVANE ?? join(REPO, 'build/test/fake_orvane')
const SCREENSHOTS = process.env.SCREENSHOT_DIR ?? join(REPO, 'build/screenshots')

export const WIDE = { width: 1280, height: 800 }
export const NARROW = { width: 390, height: 844 }

// A child process whose standard output is read line by line.
class Child {
  readonly lines: string[] = []
  private waiters: { match: (l: string) => boolean; resolve: (l: string) => void }[] = []
  private exited: Promise<void>

  constructor(readonly proc: ChildProcess, name: string) {
    createInterface({ input: proc.stdout! }).on('line', (line) => {
      this.lines.push(line)
      this.waiters = this.waiters.filter((w) => !(w.match(line) && (w.resolve(line), true)))
    })
    proc.stderr!.on('data', (d) => this.lines.push(`[${name} stderr] ${d}`))
    this.exited = new Promise((r) => proc.once('exit', () => r()))
  }

  waitForLine(match: (line: string) => boolean, what: string, ms = 15_000): Promise<string> {
    const seen = this.lines.find(match)
    if (seen) return Promise.resolve(seen)
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no ${what} within ${ms} ms:\n${this.lines.join('\n')}`)), ms)
      this.waiters.push({ match, resolve: (l) => (clearTimeout(timer), resolve(l)) })
      void this.exited.then(() => reject(new Error(`exited before ${what}:\n${this.lines.join('\n')}`)))
    })
  }

  async stop(): Promise<void> {
    if (this.proc.exitCode === null && this.proc.signalCode === null) {
      this.proc.kill('SIGTERM')
      const killer = setTimeout(() => this.proc.kill('SIGKILL'), 12_000)
      await this.exited
      clearTimeout(killer)
    }
  }
}

// Settings from the environment never reach the server under test.
function cleanEnv(extra: Record<string, string>): NodeJS.ProcessEnv {
  const env: NodeJS.ProcessEnv = {}
  for (const [k, v] of Object.entries(process.env)) {
    if (!k.startsWith('PELLOR_') && !k.startsWith('ORVANE_')) env[k] = v
  }
  return { ...env, ...extra }
}

export function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const srv = createServer()
    srv.once('error', reject)
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address() as { port: number }
      srv.close(() => resolve(port))
    })
  })
}

export interface Pellor {
  base: string
  root: string
  lines: string[]
  stop(): Promise<void>
}

export interface PellorOptions {
  // Documents to add (slug → Markdown); the sample documents of data/docs come along unless
  // `samples` is false.
  docs?: Record<string, string>
  samples?: boolean
  env?: Record<string, string>
  port?: number
}

export async function startPellor(opts: PellorOptions = {}): Promise<Pellor> {
  const root = mkdtempSync(join(tmpdir(), 'pellor-e2e-'))
  mkdirSync(join(root, 'docs'))
  if (opts.samples !== false) {
    for (const f of readdirSync(join(REPO, 'data/docs')).filter((f) => f.endsWith('.md'))) {
      cpSync(join(REPO, 'data/docs', f), join(root, 'docs', f))
    }
  }
  for (const [slug, md] of Object.entries(opts.docs ?? {})) writeFileSync(join(root, 'docs', slug + '.md'), md)

  const proc = spawn(PELLOR, ['-addr', `127.0.0.1:${opts.port ?? 0}`, '-data', root, '-log-format', 'json'], {
    // Editing on, as `make run` has it, unless a test says otherwise.
    env: cleanEnv({ PELLOR_DOC_EDITING: 'on', ...opts.env }),
    stdio: ['ignore', 'pipe', 'pipe'],
  })
  const child = new Child(proc, 'pellor')
  const line = await child.waitForLine((l) => l.includes('"pellor listening"'), 'listening record')
  const record = JSON.parse(line) as { addr: string; frontend_embedded: boolean }
  expect(record.frontend_embedded, 'pellor was built without web/dist').toBe(true)
  return {
    base: `http://${record.addr}`,
    root,
    lines: child.lines,
    async stop() {
      await child.stop()
      rmSync(root, { recursive: true, force: true })
    },
  }
}

export interface FakeIdentity {
  baseURL: string
  clientId: string
  clientSecret: string
  stop(): Promise<void>
}

// The stand-in identity service: one account, "Bench" (bench@example.test, tenant bench).
export async function startFakeIdentity(): Promise<FakeIdentity> {
  const clientId = 'pellor-e2e'
  const clientSecret = 'e2e-secret-' + Math.random().toString(36).slice(2)
  const proc = spawn(FAKE_ORVANE, ['-client-id', clientId, '-client-secret', clientSecret], {
    stdio: ['ignore', 'pipe', 'pipe'],
  })
  const child = new Child(proc, 'fake_orvane')
  const line = await child.waitForLine((l) => l.startsWith('base_url='), 'base_url line')
  return { baseURL: line.slice('base_url='.length), clientId, clientSecret, stop: () => child.stop() }
}

// pellor with sign-in through `idp`, on a port chosen first, since the identity service sends
// the browser back to it.
export async function startPellorWithSignIn(idp: FakeIdentity, opts: PellorOptions = {}): Promise<Pellor> {
  const port = await freePort()
  const env = {
    ORVANE_BASE_URL: idp.baseURL,
    ORVANE_CLIENT_ID: idp.clientId,
    ORVANE_CLIENT_SECRET: idp.clientSecret,
    ORVANE_REDIRECT_URL: `http://127.0.0.1:${port}/auth/callback`,
  }
  return startPellor({ ...opts, port, env: { ...env, ...opts.env } })
}

// Debian's chromium: CHROMIUM when set, else the first chromium on PATH.
function chromiumPath(): string {
  if (process.env.CHROMIUM) return process.env.CHROMIUM
  for (const dir of (process.env.PATH ?? '').split(delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      try {
        accessSync(join(dir, name), constants.X_OK)
        return join(dir, name)
      } catch {
        // not here
      }
    }
  }
  throw new Error('chromium not found on PATH (scripts/bootstrap installs it)')
}

export function launchBrowser(): Promise<Browser> {
  // playwright gives every launch a fresh profile directory and adds --no-sandbox itself;
  // the rest keeps chromium from reaching out to the network on its own.
  return chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: [
      '--headless',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  })
}

export type TestPage = Page & {
  // Script errors and console errors, the browser's own for failed requests left out.
  errors: string[]
  // Every answer of 400 or more the page received: "404 GET /api/docs/nope".
  failures: string[]
}

// Content-Security-Policy violations of every page newPage made, reported by the page itself;
// each test fails with those of its own pages.
const cspViolations: string[] = []
afterEach(() => {
  expect(cspViolations.splice(0), 'Content-Security-Policy violations').toEqual([])
})

// The violations collected so far in this test, taken out of what fails it: for a test whose
// document itself carries inline script or style, which the policy is there to block.
export function takeCspViolations(): string[] {
  return cspViolations.splice(0)
}

// A page in a context of its own, its errors, failed requests and Content-Security-Policy
// violations collected; requests leaving the test server fail.
export async function newPage(browser: Browser, server: { base: string }, options: { colorScheme?: 'light' | 'dark' } = {}): Promise<TestPage> {
  const context = await browser.newContext({ viewport: WIDE, baseURL: server.base, colorScheme: options.colorScheme ?? 'dark' })
  await context.exposeBinding('pellorCspViolation', (_source, text: string) => cspViolations.push(text))
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      const report = (window as unknown as { pellorCspViolation: (text: string) => void }).pellorCspViolation
      report(`${e.effectiveDirective} blocked ${e.blockedURI || 'inline'} on ${e.documentURI} at ${e.sourceFile}:${e.lineNumber}`)
    })
  })
  const page = (await context.newPage()) as TestPage
  page.setDefaultTimeout(10_000)
  page.errors = []
  page.failures = []
  page.on('pageerror', (e) => page.errors.push(String(e)))
  page.on('console', (m) => {
    if (m.type() === 'error' && !m.text().includes('Failed to load resource')) page.errors.push(m.text())
  })
  page.on('response', (r) => {
    if (r.status() >= 400) page.failures.push(`${r.status()} ${r.request().method()} ${new URL(r.url()).pathname}`)
  })
  return page
}

// No script or console error, and (but for the `expected` ones) no failed request: the
// browser logs each failed request as a console error.
export function expectClean(page: TestPage, expected: string[] = []): void {
  expect(page.errors, 'console errors').toEqual([])
  expect(page.failures, 'failed requests').toEqual(expected)
}

const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8')

interface AxeResult {
  violations: { id: string; impact: string | null; help: string; nodes: { target: unknown[]; failureSummary?: string }[] }[]
}

// Runs axe-core in the page; fails on any serious or critical violation.
export async function expectAccessible(page: Page, what: string): Promise<void> {
  // Evaluated rather than added as a script element, which the pages' policy refuses.
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(axeSource)
  const result = (await page.evaluate(() =>
    (window as unknown as { axe: { run: (ctx: Document, o: object) => Promise<unknown> } }).axe.run(document, {
      resultTypes: ['violations'],
    }),
  )) as AxeResult
  const bad = result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
  const report = bad
    .map((v) => `${v.impact} ${v.id}: ${v.help}\n` + v.nodes.map((n) => `    ${JSON.stringify(n.target)} ${n.failureSummary ?? ''}`).join('\n'))
    .join('\n')
  expect(report, `axe on ${what}`).toBe('')
}

export async function screenshot(page: Page, name: string): Promise<void> {
  mkdirSync(SCREENSHOTS, { recursive: true })
  await page.evaluate(() => window.scrollTo(0, 0)) // else the sticky header sits mid-page
  await page.screenshot({ path: join(SCREENSHOTS, name + '.png'), fullPage: true })
}

// The accessibility check and the screenshots of one page state, at 1280 and 390 pixels.
export async function checkPage(page: Page, name: string): Promise<void> {
  await expectAccessible(page, `${name} at ${WIDE.width} px`)
  await screenshot(page, `${name}-${WIDE.width}`)
  await page.setViewportSize(NARROW)
  await expectAccessible(page, `${name} at ${NARROW.width} px`)
  await screenshot(page, `${name}-${NARROW.width}`)
  await page.setViewportSize(WIDE)
}
