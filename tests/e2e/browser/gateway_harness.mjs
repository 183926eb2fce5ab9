// The real program with its gateway started on a free loopback port and its
// upstream pointed at a fake model API on loopback, plus the fake itself:
// an OpenAI Chat (/v1/chat/completions) and Anthropic Messages (/v1/messages)
// upstream that answers from fixture files named after the request's model
// ("<model>.sse" for a stream, "<model>.json" otherwise, and for a stream
// without its own fixture) and remembers every request it saw.
import http from 'node:http'
import { mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { shellRPC, startProgram, until } from './harness.mjs'
export { freePort } from './ports.mjs'
import { freePort } from './ports.mjs'

const plainName = /^[A-Za-z0-9._-]{1,64}$/
const fixturesDir = path.join(path.dirname(fileURLToPath(import.meta.url)), 'fixtures')

// The request's body as JSON; null when it is empty or not JSON.
export async function readJSONBody(req) {
  let raw = ''
  for await (const chunk of req) raw += chunk
  try {
    return raw ? JSON.parse(raw) : null
  } catch {
    return null
  }
}

// fixtureDirs are searched in order; a relative one is a folder of fixtures/.
// Options: fixture(body) names the fixture to answer with instead of body.model;
// edit(body, text) may change the fixture's text before it is sent; headers are
// added to every answer. With cleanups, the server's close is pushed onto it.
export async function startFakeUpstream(fixtureDirs, cleanups = null, options = {}) {
  const { fixture = (body) => body.model, edit = (body, text) => text, headers = {} } = options
  const dirs = fixtureDirs.map((dir) => path.resolve(fixturesDir, dir))
  const requests = []
  const server = http.createServer(async (req, res) => {
    const body = await readJSONBody(req)
    requests.push({ method: req.method, url: req.url, headers: req.headers, body })
    const known = req.method === 'POST' && (req.url === '/v1/chat/completions' || req.url === '/v1/messages')
    const model = known && body ? fixture(body) : undefined
    if (!known || typeof model !== 'string' || !plainName.test(model) || model.includes('..')) {
      res.writeHead(404, { 'Content-Type': 'application/json' })
      res.end(JSON.stringify({ error: { message: `no route for ${req.method} ${req.url}`, type: 'not_found' } }))
      return
    }
    let data = null
    let streamed = false
    for (const ext of body.stream ? ['.sse', '.json'] : ['.json']) {
      for (const dir of dirs) {
        try {
          data = await readFile(path.join(dir, model + ext), 'utf8')
          streamed = ext === '.sse'
          break
        } catch {}
      }
      if (data !== null) break
    }
    if (data === null) {
      res.writeHead(404, { 'Content-Type': 'application/json' })
      res.end(JSON.stringify({ error: { message: `no fixture for ${model}`, type: 'not_found' } }))
      return
    }
    data = edit(body, data)
    if (!streamed) {
      res.writeHead(200, { 'Content-Type': 'application/json', ...headers })
      res.end(data)
      return
    }
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache', ...headers })
    // Event by event, as a real upstream sends them.
    for (const event of data.split(/\n\n/)) {
      if (event.trim() === '') continue
      res.write(event + '\n\n')
      await new Promise((r) => setImmediate(r))
    }
    res.end()
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  const url = `http://127.0.0.1:${server.address().port}`
  const close = () => new Promise((resolve) => server.close(resolve))
  if (cleanups) cleanups.push(close)
  return { url, requests, close }
}

// Starts the program with autoStart on a free port and the endpoint settings
// pointing at upstreamURL; registers one connected app (appName). env is added
// to the program's environment. Stopping the program is pushed onto cleanups.
// Resolves with { child, gatewayURL, token, rpc, root, url } (url: the page's link).
export async function startGateway(bin, cleanups, upstreamURL, options = {}) {
  const { upstreamKey = 'sk-e2e-upstream', appName = 'e2e-client', env: extraEnv = {} } = options
  const root = await mkdtemp(path.join(tmpdir(), 'kavra-e2e-gateway-'))
  cleanups.push(() => rm(root, { recursive: true, force: true }))
  const appdata = path.join(root, 'appdata')
  const data = path.join(appdata, 'kavra-deck')
  await mkdir(path.join(data, 'configs'), { recursive: true, mode: 0o700 })
  const port = await freePort()
  await writeFile(
    path.join(data, 'gateway.json'),
    JSON.stringify({ port, upstreamUrl: '', userToken: '', autoStart: true }),
  )
  // The gateway copies the endpoint settings' address and key at launch.
  await writeFile(path.join(data, 'configs', 'proxy.json'), JSON.stringify({ apiEndpoint: upstreamURL, apiKey: upstreamKey }))
  // The fake is also the endpoint settings' hub: keep the background update check (90 s after
  // start) out of its request log.
  await writeFile(path.join(data, 'update-policy.json'), JSON.stringify({ policy: { enabled: false, intervalHours: 24 } }))

  const { child, url, env } = await startProgram(bin, cleanups, { ...extraEnv, APPDATA: appdata })
  cleanups.push(() => child.stop(15_000))
  const rpc = shellRPC(url, env.KAVRA_SHELL_TOKEN)
  const gatewayURL = `http://127.0.0.1:${port}`
  await until('the gateway', async () => (await fetch(`${gatewayURL}/health`)).ok, 20_000).catch((err) => {
    throw new Error(err.message + child.describe())
  })
  const app = await rpc('RegisterApp', appName, '', 'end-to-end test client')
  return { child, gatewayURL, token: app.token, rpc, root, url }
}

// The newest request-log record (of model, when given), polled until accept
// takes it: a failed stream is booked only after the client saw its end.
export function newestRecord(rpc, model = '', accept = () => true, ms = 10_000) {
  return until(`a request record${model ? ` of ${model}` : ''}`, async () => {
    const [rec] = await rpc('GetRequestLog', 10, '', model)
    return rec && accept(rec) ? rec : undefined
  }, ms)
}
