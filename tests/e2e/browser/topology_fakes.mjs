// Stand-ins for the topology map's tests: loopback servers that answer HEAD with a fixed status
// (the hub, the providers), the program started with a stand-in `claude` on its PATH, Claude
// Code's settings, the gateway configured on a free port and stopped, and every provider address
// pointed at loopback.
import http from 'node:http'
import { chmod, mkdir, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { requireProgram, shellRPC, startProgram } from './harness.mjs'
import { freePort } from './edge_fake.mjs'

// Answers every request with `status` and an empty body; resolves with its address.
export async function startStatusServer(cleanups, status) {
  const seen = []
  const server = http.createServer((req, res) => {
    seen.push({ method: req.method, agent: req.headers['user-agent'] })
    res.writeHead(status, { 'Content-Length': '0' })
    res.end()
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  cleanups.push(() => new Promise((resolve) => server.close(resolve)))
  server.closeIdleConnections?.()
  return { url: `http://127.0.0.1:${server.address().port}`, seen }
}

// Port 1 of loopback refuses at once.
export const refusing = 'http://127.0.0.1:1'

export async function startTopologyProgram(cleanups, extraEnv = {}) {
  const hub = await startStatusServer(cleanups, 404)
  const answering = await startStatusServer(cleanups, 200)
  const port = await freePort()
  let home = ''
  let dataDir = ''
  const program = await startProgram(requireProgram(), cleanups, {
    KAVRA_HUB_URL: hub.url,
    KAVRA_ANTHROPIC_API_URL: answering.url,
    KAVRA_OPENAI_API_URL: refusing,
    KAVRA_GEMINI_API_URL: answering.url,
    KAVRA_DEEPSEEK_API_URL: refusing,
    ...extraEnv,
  }, 30_000, async ({ tmp, env, dataDir: data }) => {
    home = env.HOME
    dataDir = data
    const bin = path.join(tmp, 'bin')
    await mkdir(bin, { recursive: true })
    await writeFile(path.join(bin, 'claude'), "#!/bin/sh\necho '2.1.0 (Claude Code)'\n")
    await chmod(path.join(bin, 'claude'), 0o755)
    env.PATH = `${bin}:/usr/bin:/bin`
    delete env.CLAUDE_CONFIG_DIR
    await mkdir(data, { recursive: true, mode: 0o700 })
    await writeFile(path.join(data, 'gateway.json'), JSON.stringify({ port, upstreamUrl: '', userToken: '', autoStart: false }))
    await writeFile(path.join(data, 'update-policy.json'), JSON.stringify({ policy: { enabled: false, intervalHours: 24 } }))
    await mkdir(path.join(home, '.claude'), { recursive: true })
    await writeFile(path.join(home, '.claude', 'settings.json'), JSON.stringify({ env: { ANTHROPIC_AUTH_TOKEN: 't' } }))
  })
  const rpc = shellRPC(program.url, program.env.KAVRA_SHELL_TOKEN)
  // The gateway needs an upstream before it can start; the hub stand-in serves as one.
  const giveUpstream = () => rpc('SaveProxySettings', { apiEndpoint: `${hub.url}/v1`, apiKey: 'sk-topology' })
  return { ...program, rpc, port, hub, answering, home, dataDir, giveUpstream }
}
