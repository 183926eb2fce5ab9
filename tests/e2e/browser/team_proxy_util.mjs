// What the tests of members' calls through the door share: raw bytes to the door, one exchange
// with every answer field as sent, a streamed call held open after its first event, a chunked
// upload that goes on until the door answers, and the fields of the engine stand-in's log.
import http from 'node:http'
import net from 'node:net'

export const chatBody = JSON.stringify({ model: 'm-share', messages: [{ role: 'user', content: '你好' }] })
export const streamBody = JSON.stringify({ model: 'm-share', stream: true })

// Raw bytes to the door and everything it answers until it closes.
export function raw(port, text) {
  return new Promise((resolve, reject) => {
    const s = net.connect(port, '127.0.0.1', () => s.write(text))
    let got = ''
    s.on('data', (c) => { got += c.toString('utf8') })
    s.on('end', () => resolve(got))
    s.on('error', reject)
  })
}

// One exchange on a connection of its own: { status, headers, fields: [[name, value], ...] as
// sent, body, json() }.
export function call(port, path, { method = 'GET', headers = {}, body = null } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path, method, headers, agent: false }, (res) => {
      let text = ''
      res.setEncoding('utf8')
      res.on('data', (c) => { text += c })
      res.on('end', () => {
        const fields = []
        for (let i = 0; i < res.rawHeaders.length; i += 2) fields.push([res.rawHeaders[i], res.rawHeaders[i + 1]])
        resolve({ status: res.statusCode, headers: res.headers, fields, body: text, json: () => JSON.parse(text) })
      })
      res.on('error', reject)
    })
    req.on('error', reject)
    if (body !== null) req.write(body)
    req.end()
  })
}

// A streamed chat call on a connection of its own. Resolves once its first event is here with
// { status: 200, text(), done, abort() } (done resolves with the whole text at the end), or with
// the refusal { status, headers, body } when it was not let through.
export function openStream(port, headers) {
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: '127.0.0.1', port, path: '/v1/chat/completions', method: 'POST', agent: false,
      headers: { 'Content-Type': 'application/json', ...headers },
    }, (res) => {
      let text = ''
      res.setEncoding('utf8')
      if (res.statusCode !== 200) {
        res.on('data', (c) => { text += c })
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: text }))
        return
      }
      let ended
      const done = new Promise((ok, fail) => {
        ended = ok
        res.on('error', fail)
        res.on('aborted', () => fail(new Error(`stream cut off after ${JSON.stringify(text)}`)))
      })
      done.catch(() => {})
      let first = true
      res.on('data', (c) => {
        text += c
        if (first && text.includes('"n": 1')) {
          first = false
          resolve({ status: 200, headers: res.headers, text: () => text, done, abort: () => req.destroy() })
        }
      })
      res.on('end', () => {
        ended(text)
        if (first) reject(new Error(`stream ended before its first event: ${JSON.stringify(text)}`))
      })
    })
    req.on('error', (e) => reject(e))
    req.end(streamBody)
  })
}

// A POST with a chunked body of `chunks` pieces of `size` bytes, sent while the door reads it;
// stops sending once the door answers. Resolves with everything the door sent back.
export function chunkedUpload(port, path, headers, chunks, size) {
  return new Promise((resolve, reject) => {
    const s = net.connect(port, '127.0.0.1')
    const piece = Buffer.concat([Buffer.from(`${size.toString(16)}\r\n`), Buffer.alloc(size, 'b'), Buffer.from('\r\n')])
    let got = ''
    let sent = 0
    const send = () => {
      while (got === '' && sent < chunks) {
        sent++
        if (!s.write(piece)) return s.once('drain', send)
      }
      if (got === '' && sent === chunks) s.write('0\r\n\r\n')
    }
    s.on('connect', () => {
      let head = `POST ${path} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n`
      for (const [k, v] of Object.entries(headers)) head += `${k}: ${v}\r\n`
      s.write(`${head}\r\n`)
      send()
    })
    s.on('data', (c) => { got += c.toString('utf8') })
    s.on('close', () => resolve(got))
    // The door may close while bytes are still on their way; what it answered is what counts.
    s.on('error', (e) => { if (got === '') reject(e) })
  })
}

// The fields of one request in the engine stand-in's log.
export const has = (entry, name) => entry.headers.some(([k]) => k.toLowerCase() === name.toLowerCase())
export const values = (entry, name) => entry.headers.filter(([k]) => k.toLowerCase() === name.toLowerCase()).map(([, v]) => v)
// The values of an answer field as sent, by name.
export const sent = (answer, name) => answer.fields.filter(([k]) => k.toLowerCase() === name.toLowerCase()).map(([, v]) => v)
