// The running AI tools panel of the Tools page in headless Chromium against the real program: a
// fake claude (first on PATH, starting a same-named child and a grandchild) launched headless
// from the form, its output shown live, listed once in the running list, ended there with its
// whole tree after the confirmation, and the exit code shown; a second launch stopped from the
// panel.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test processes_page.test.mjs
import { existsSync, readFileSync } from 'node:fs'
import { chmod, mkdtemp, rm, writeFile } from 'node:fs/promises'
import { execFileSync } from 'node:child_process'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { browserPath, clickWhenReady, openBrowser, requireProgram, runCleanups, shellRPC, startProgram, until } from './harness.mjs'

const pageMs = 90_000

// A fake claude: what the program asks itself (versions) is answered at once; a run with a tag
// prints five lines, starts a same-named child holding a grandchild, and writes the pids.
const fakeClaude = `#!/bin/sh
case "\${1:-}" in ui*) ;; *) echo "1.0.0 (fake)"; exit 0 ;; esac
f="$FAKE_PIDS/$1"
if [ "\${FAKE_ROLE:-}" = child ]; then
  sleep 1000 &
  echo "grandchild $!" >>"$f"
  wait
  exit 0
fi
echo "top $$" >>"$f"
for i in 1 2 3 4 5; do echo "hello $i from $1"; done
FAKE_ROLE=child "$0" "$1" &
echo "child $!" >>"$f"
wait
`

function pidsOf(file) {
  try {
    return Object.fromEntries(readFileSync(file, 'utf8').trim().split('\n').map((l) => l.split(' ')).map(([r, p]) => [r, Number(p)]))
  } catch {
    return {}
  }
}

// Gone, or only a zombie waiting for its parent.
function gone(pid) {
  try {
    const st = execFileSync('ps', ['-o', 'stat=', '-p', String(pid)], { encoding: 'utf8' }).trim()
    return st === '' || st.startsWith('Z')
  } catch {
    return true
  }
}

test('the running tools panel launches a fake claude, shows its output, lists it and ends it', async () => {
  const cleanups = []
  try {
    const bin = requireProgram()
    assert.ok(existsSync(browserPath), `${browserPath} is missing: scripts/deps.sh installs Debian's chromium`)
    const fakebin = await mkdtemp(path.join(tmpdir(), 'kavra-e2e-procs-'))
    cleanups.push(() => rm(fakebin, { recursive: true, force: true }))
    await writeFile(path.join(fakebin, 'claude'), fakeClaude)
    await chmod(path.join(fakebin, 'claude'), 0o755)
    const leftovers = []
    cleanups.push(() => {
      for (const pid of leftovers) {
        try {
          process.kill(pid, 'SIGKILL')
        } catch {}
      }
    })

    const { child, url, tmp, env } = await startProgram(bin, cleanups, {
      PATH: `${fakebin}:${process.env.PATH}`,
      FAKE_PIDS: fakebin,
      LANG: 'zh_CN.UTF-8',
    })
    const rpc = shellRPC(url, env.KAVRA_SHELL_TOKEN)
    const context = await openBrowser(tmp, cleanups, pageMs)
    const page = context.pages()[0] ?? (await context.newPage())
    const pageLog = []
    page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
    const explain = () => `\n--- page ---\n${pageLog.join('\n')}${child.describe()}`
    const testid = (id) => page.locator(`[data-testid="${id}"]`)
    await page.goto(url, { waitUntil: 'domcontentloaded', timeout: pageMs })
    await testid('nav').getByText('工具', { exact: true }).click({ timeout: pageMs })
    await testid('running-tools').waitFor({ timeout: pageMs })

    // Launched from the form: its output appears while it runs.
    await testid('launch-args').locator('input').fill('ui1')
    await clickWhenReady(testid('launch-start'), pageMs)
    await testid('launch-running').waitFor({ timeout: pageMs })
    await until('the output', async () => (await testid('launch-output').innerText()).includes('hello 5 from ui1'), pageMs, 100)
      .catch((e) => assert.fail(e.message + explain()))
    const first = await until('the fake pids', () => {
      const p = pidsOf(path.join(fakebin, 'ui1'))
      return p.top && p.child && p.grandchild ? p : null
    }, pageMs)
    leftovers.push(first.top, first.child, first.grandchild)
    assert.match(await testid('launch-id').innerText(), /^claude-\d+$/)

    // Listed once: the same-named child is folded into its parent.
    const row = testid(`running-row-${first.top}`)
    await row.waitFor({ timeout: pageMs })
    assert.match(await row.innerText(), /claude[\s\S]*ui1/)
    assert.equal(await testid(`running-row-${first.child}`).count(), 0)

    // Ended from the list after the question: the whole tree goes, and the run shows its end.
    await clickWhenReady(testid(`running-end-${first.top}`), pageMs)
    await testid('running-end-question').getByText(`结束 claude（PID ${first.top}）和它启动的所有进程？`).waitFor({ timeout: pageMs })
    await clickWhenReady(testid(`running-end-${first.top}-confirm`), pageMs)
    await until('the tree ended', () => gone(first.top) && gone(first.child) && gone(first.grandchild), pageMs, 100)
    await row.waitFor({ state: 'detached', timeout: pageMs })
    await until('the end shown', async () => /已结束，退出码 137/.test(await testid('launch-ended').innerText()), pageMs, 100)
      .catch((e) => assert.fail(e.message + explain()))

    // A second run stopped from the panel.
    await testid('launch-args').locator('input').fill('ui2')
    await clickWhenReady(testid('launch-start'), pageMs)
    await until('the second output', async () => (await testid('launch-output').innerText()).includes('hello 5 from ui2'), pageMs, 100)
    const second = await until('the second pids', () => {
      const p = pidsOf(path.join(fakebin, 'ui2'))
      return p.top && p.grandchild ? p : null
    }, pageMs)
    leftovers.push(second.top, second.child, second.grandchild)
    await clickWhenReady(testid('launch-stop'), pageMs)
    await until('stopped', async () => /（已停止）/.test(await testid('launch-ended').innerText()), pageMs, 100)
      .catch((e) => assert.fail(e.message + explain()))
    await until('the second tree ended', () => gone(second.top) && gone(second.grandchild), pageMs, 100)
    const listed = (await rpc('ListCLIProcesses')) ?? []
    assert.equal(listed.filter((p) => p.command.includes(fakebin)).length, 0)
    assert.deepEqual(pageLog, [])
  } finally {
    await runCleanups(cleanups)
  }
})
