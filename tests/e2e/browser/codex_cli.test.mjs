// The real Codex CLI (@openai/codex, pinned in this folder's lock file)
// against the real program: a custom model provider whose base_url is the
// gateway and whose wire_api is "responses"; `codex exec` sends its Responses
// request through the gateway to a fake Chat upstream on loopback and must
// print the fake answer.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test codex_cli.test.mjs
import { mkdir, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { createRequire } from 'node:module'
import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { newestRecord, startFakeUpstream, startGateway } from './gateway_harness.mjs'
import { requireProgram, runCLI, runCleanups } from './harness.mjs'

const codexJS = path.join(path.dirname(createRequire(import.meta.url).resolve('@openai/codex/package.json')), 'bin', 'codex.js')
const cleanups = []
const fakeAnswer = 'KAVRA-FAKE-ANSWER-7731'

let upstream
let gw

before(async () => {
  upstream = await startFakeUpstream(['codex'], cleanups)
  gw = await startGateway(requireProgram(), cleanups, upstream.url)
})

after(() => runCleanups(cleanups))

test('codex exec answers through the gateway with a custom Responses provider', async () => {
  const home = path.join(gw.root, 'codex-user')
  const codexHome = path.join(home, '.codex')
  const work = path.join(home, 'work')
  await mkdir(codexHome, { recursive: true })
  await mkdir(work, { recursive: true })
  await writeFile(
    path.join(codexHome, 'config.toml'),
    [
      'model = "codex-fake"',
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
    ].join('\n'),
  )
  const env = {
    PATH: process.env.PATH,
    HOME: home,
    CODEX_HOME: codexHome,
    KAVRA_DECK_APP_TOKEN: gw.token,
    NO_COLOR: '1',
    // Anything the CLI might try to reach besides the gateway goes to a port
    // on loopback where nothing listens, never off the machine.
    HTTPS_PROXY: 'http://127.0.0.1:1',
    HTTP_PROXY: 'http://127.0.0.1:1',
    ALL_PROXY: 'http://127.0.0.1:1',
    NO_PROXY: '127.0.0.1,localhost',
  }
  const run = await runCLI(process.execPath, [codexJS, 'exec', '--skip-git-repo-check', 'Tell me the answer.'], env, work, 90_000)
  const told = `\n--- stdout ---\n${run.stdout}\n--- stderr ---\n${run.stderr.slice(-4000)}`
  assert.equal(run.code, 0, 'codex exec exit code' + told)
  assert.match(run.stdout, new RegExp(fakeAnswer), 'codex printed the fake answer' + told)

  const sent = upstream.requests.filter((r) => r.url === '/v1/chat/completions')
  assert.ok(sent.length >= 1, 'the gateway forwarded a Chat request')
  const chat = sent.at(-1).body
  assert.equal(chat.model, 'codex-fake')
  assert.equal(chat.stream, true)
  assert.ok(
    chat.messages.some((m) => m.role === 'user' && JSON.stringify(m.content).includes('Tell me the answer.')),
    'the prompt reached the upstream',
  )
  assert.equal(sent.at(-1).headers.authorization, 'Bearer sk-e2e-upstream')

  // The request was metered under the codex tool's app.
  const rec = await newestRecord(gw.rpc, 'codex-fake')
  assert.equal(rec.statusCode, 200)
  assert.equal(rec.tokensOut, 12)
})
