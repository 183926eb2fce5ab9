// A loopback stand-in that is both the sign-in issuer (subject "sub-1") and the hub's edge API,
// and the sign-in through it, for the one-click server tests.
import assert from 'node:assert/strict'
import { createServer } from 'node:http'
import { listenEvents, until } from './harness.mjs'
export { freePort } from './ports.mjs'

const b64 = (s) => Buffer.from(s).toString('base64url')

// The issuer and the edge API on one port; `mode` sets the next answers.
export async function startEdgeHub(cleanups) {
  const state = {
    requests: [],
    catalog: { status: 200, body: null },
    order: { status: 201, body: { id: 'i-1', status: 'provisioning', bootstrapSecret: 'one-time-pw-1' } },
    instances: {},
    release: {},
  }
  const server = createServer(async (req, res) => {
    let body = ''
    for await (const c of req) body += c
    const url = new URL(req.url, 'http://x')
    state.requests.push({ method: req.method, path: url.pathname, headers: req.headers, body })
    const base = `http://127.0.0.1:${server.address().port}`
    const answer = (status, data, headers = {}) => {
      const text = data === undefined ? '' : typeof data === 'string' ? data : JSON.stringify(data)
      res.writeHead(status, { 'Content-Type': 'application/json', ...headers })
      res.end(text)
    }
    const p = url.pathname
    if (p === '/.well-known/openid-configuration') {
      return answer(200, { authorization_endpoint: base + '/authorize', token_endpoint: base + '/token', userinfo_endpoint: base + '/userinfo' })
    }
    if (p === '/authorize') {
      const target = `${url.searchParams.get('redirect_uri')}?code=c1&state=${encodeURIComponent(url.searchParams.get('state'))}`
      return answer(302, '', { Location: target })
    }
    if (p === '/token') {
      const idToken = `${b64('{"alg":"none"}')}.${b64(JSON.stringify({ sub: 'sub-1', email: 'u1@example.test', name: 'U1' }))}.sig`
      return answer(200, { access_token: 'at-edge-1', token_type: 'Bearer', expires_in: 3600, refresh_token: 'rt-1', id_token: idToken })
    }
    if (p === '/userinfo') return answer(200, { sub: 'sub-1', name: 'U1', email: 'u1@example.test', picture: '' })
    if (p === '/api/v2/deck/edge/catalog') return answer(state.catalog.status, state.catalog.body ?? { items: [] })
    if (p === '/api/v2/deck/edge/instances' && req.method === 'POST') return answer(state.order.status, state.order.body)
    const m = p.match(/^\/api\/v2\/deck\/edge\/instances\/(.+)$/)
    if (m && req.method === 'GET') return state.instances[m[1]] ? answer(200, state.instances[m[1]]) : answer(404, { error: 'gone' })
    if (m && req.method === 'DELETE') return answer(state.release[m[1]] ?? 404, '')
    answer(404, { error: 'not found' })
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  cleanups.push(() => new Promise((resolve) => server.close(resolve)))
  return { url: `http://127.0.0.1:${server.address().port}`, state, edge: () => state.requests.filter((r) => r.path.startsWith('/api/v2/deck/edge')) }
}

// Signs in through the stand-in: the login URL from the events, followed like a browser.
export async function signIn(program, rpc, cleanups) {
  const events = await listenEvents(program.url, program.env.KAVRA_SHELL_TOKEN, cleanups)
  // Events wait for the front-end to say it is ready.
  await fetch(`${new URL(program.url).origin}/emit`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${program.env.KAVRA_SHELL_TOKEN}` },
    body: JSON.stringify({ event: 'frontend:ready' }),
  })
  const login = rpc('Login')
  const loginURL = await until('the login url', () => {
    const m = events.text.match(/event: auth:login-url\ndata: (.*)\n/)
    return m && JSON.parse(m[1]).url
  }, 60_000)
  const first = await fetch(loginURL, { redirect: 'manual' })
  await fetch(first.headers.get('location'))
  const state = await login
  assert.equal(state.is_logged_in, true)
}
