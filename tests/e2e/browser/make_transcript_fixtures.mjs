// Makes the transcript fixtures of the conversation tests with the real coding CLIs pinned in
// this folder: claude -p, codex exec and gemini -p each answer one prompt through the real
// program's gateway to a fake Chat upstream on loopback, in a throwaway home. Every transcript
// file they leave there is copied into fixtures/transcripts/<tool>/, with the home-relative
// path it had, and the list is printed, so one can see where each program writes.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node make_transcript_fixtures.mjs
import http from 'node:http'
import { cp, mkdir, readdir, rm, stat, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { createRequire } from 'node:module'
import { fileURLToPath } from 'node:url'
import { readJSONBody, startGateway } from './gateway_harness.mjs'
import { requireProgram, runCLI, runCleanups } from './harness.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const out = path.join(here, 'fixtures', 'transcripts')
const require = createRequire(import.meta.url)
const pkgDir = (name) => path.dirname(require.resolve(`${name}/package.json`))
const claudeBin = path.join(pkgDir('@anthropic-ai/claude-code'), 'bin', 'claude.exe')
const codexJS = path.join(pkgDir('@openai/codex'), 'bin', 'codex.js')
const geminiJS = path.join(pkgDir('@google/gemini-cli'), 'bundle', 'gemini.js')
const answer = 'KAVRA-TRANSCRIPT-ANSWER'

function sse(model) {
  const c = (delta, finish = null) => ({ id: 'chatcmpl-t', object: 'chat.completion.chunk', created: 1, model, choices: [{ index: 0, delta, finish_reason: finish }] })
  const events = [c({ role: 'assistant', content: '' }), c({ content: answer }), c({}, 'stop')]
  events.push({ id: 'chatcmpl-t', object: 'chat.completion.chunk', created: 1, model, choices: [], usage: { prompt_tokens: 9, completion_tokens: 4, total_tokens: 13 } })
  return events.map((e) => `data: ${JSON.stringify(e)}\n\n`).join('') + 'data: [DONE]\n\n'
}

async function walk(dir, found = []) {
  let entries = []
  try {
    entries = await readdir(dir, { withFileTypes: true })
  } catch {
    return found
  }
  for (const e of entries) {
    const p = path.join(dir, e.name)
    if (e.isDirectory()) await walk(p, found)
    else found.push(p)
  }
  return found
}

const cleanups = []
try {
  const server = http.createServer(async (req, res) => {
    const body = await readJSONBody(req)
    if (body?.stream) {
      res.writeHead(200, { 'Content-Type': 'text/event-stream' })
      res.end(sse(body.model))
      return
    }
    res.writeHead(200, { 'Content-Type': 'application/json' })
    res.end(JSON.stringify({
      id: 'chatcmpl-t', object: 'chat.completion', created: 1, model: body?.model || '',
      choices: [{ index: 0, message: { role: 'assistant', content: answer }, finish_reason: 'stop' }],
      usage: { prompt_tokens: 9, completion_tokens: 4, total_tokens: 13 },
    }))
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  cleanups.push(() => new Promise((resolve) => server.close(resolve)))
  const gw = await startGateway(requireProgram(), cleanups, `http://127.0.0.1:${server.address().port}/v1`)

  const home = path.join(gw.root, 'user')
  const work = path.join(home, 'work', 'my-app')
  await mkdir(work, { recursive: true })
  const offline = {
    PATH: process.env.PATH,
    HOME: home,
    NO_COLOR: '1',
    HTTPS_PROXY: 'http://127.0.0.1:1',
    HTTP_PROXY: 'http://127.0.0.1:1',
    ALL_PROXY: 'http://127.0.0.1:1',
    NO_PROXY: '127.0.0.1,localhost',
  }

  const claude = await runCLI(claudeBin, ['-p', 'Fix the build please', '--output-format', 'text'], {
    ...offline,
    ANTHROPIC_BASE_URL: gw.gatewayURL,
    ANTHROPIC_API_KEY: gw.token,
    ANTHROPIC_MODEL: 'claude-fixture',
    ANTHROPIC_SMALL_FAST_MODEL: 'claude-fixture-small',
    DISABLE_AUTOUPDATER: '1',
    DISABLE_TELEMETRY: '1',
    DISABLE_ERROR_REPORTING: '1',
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
  }, work, 120_000)
  console.log('claude exit', claude.code, claude.stdout.trim().slice(0, 200))

  const codexHome = path.join(home, '.codex')
  await mkdir(codexHome, { recursive: true })
  await writeFile(path.join(codexHome, 'config.toml'), [
    'model = "codex-fixture"',
    'model_provider = "kavradeck"',
    'approval_policy = "never"',
    'sandbox_mode = "read-only"',
    'check_for_update_on_startup = false',
    '',
    '[model_providers.kavradeck]',
    'name = "Kavra Deck gateway"',
    `base_url = "${gw.gatewayURL}/v1"`,
    'env_key = "KAVRA_DECK_APP_TOKEN"',
    'wire_api = "responses"',
    'request_max_retries = 0',
    'stream_max_retries = 0',
    '',
  ].join('\n'))
  const codex = await runCLI(process.execPath, [codexJS, 'exec', '--skip-git-repo-check', 'List the tests'], {
    ...offline,
    CODEX_HOME: codexHome,
    KAVRA_DECK_APP_TOKEN: gw.token,
  }, work, 120_000)
  console.log('codex exit', codex.code, codex.stdout.trim().slice(0, 200))

  // The key comes from GEMINI_API_KEY once the settings pick that way of signing in.
  await mkdir(path.join(home, '.gemini'), { recursive: true })
  await writeFile(path.join(home, '.gemini', 'settings.json'), JSON.stringify({
    security: { auth: { selectedType: 'gemini-api-key' } },
    selectedAuthType: 'gemini-api-key',
    telemetry: { enabled: false },
    privacy: { usageStatisticsEnabled: false },
  }))
  const gemini = await runCLI(process.execPath, [geminiJS, '-p', 'Explain the layout', '-m', 'gemini-fixture'], {
    ...offline,
    GEMINI_API_KEY: gw.token,
    GOOGLE_GEMINI_BASE_URL: gw.gatewayURL,
    GEMINI_CLI_NO_RELAUNCH: 'true',
    GEMINI_CLI_TRUST_WORKSPACE: 'true',
  }, work, 120_000)
  console.log('gemini exit', gemini.code, gemini.stdout.trim().slice(0, 200), gemini.stderr.trim().slice(-600))

  await rm(out, { recursive: true, force: true })
  for (const [tool, dir] of [['claude', '.claude'], ['codex', '.codex'], ['gemini', '.gemini']]) {
    for (const file of await walk(path.join(home, dir))) {
      const rel = path.relative(home, file)
      // Transcripts only: JSON lines, and the JSON chat files of the Gemini CLI.
      const transcript = tool === 'gemini' ? /\.jsonl?$/.test(rel) && /(^|\/)(chats|sessions)\//.test(rel) : rel.endsWith('.jsonl')
      if (!transcript) continue
      if ((await stat(file)).size === 0) continue
      const dest = path.join(out, tool, rel)
      await mkdir(path.dirname(dest), { recursive: true })
      await cp(file, dest)
      console.log(`${tool}: ${rel}`)
    }
  }
} finally {
  await runCleanups(cleanups)
}
