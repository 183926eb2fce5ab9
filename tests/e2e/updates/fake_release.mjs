// A loopback stand-in for GitHub's releases API and the maker's hub, for the
// update checks of the real program. Run directly it prints its address;
// startFakeRelease() gives it to a Node test. It serves:
//   GET /repos/<owner>/<repo>/releases/latest   the release below (or the set failure)
//   GET /api/v2/deck/app/releases/latest        a hub answer with a plain-http download address
//   POST /__mode {"status": n, "delayMs": n, "localAssets": bool}
//                                                how the release path answers from now on; with
//                                                localAssets the platform asset is served here
//   GET /dl/<asset>, /dl/<asset>.sha256          a stand-in build and its checksum (no .sig)
//   GET /__count                                 {"github": n, "hub": n, "dl": n} requests so far
import { createHash } from 'node:crypto'
import { createServer } from 'node:http'
import { pathToFileURL } from 'node:url'

const platformAsset = `kavra-deck-linux-${process.arch === 'arm64' ? 'arm64' : 'amd64'}`
const release = {
  tag_name: 'v9.9.9',
  html_url: 'https://github.example/kavra-deck/releases/v9.9.9',
  body: 'Release notes of 9.9.9',
  assets: [
    { name: `${platformAsset}.sha256`, browser_download_url: `https://github.example/dl/${platformAsset}.sha256` },
    { name: platformAsset, browser_download_url: 'https://github.example/dl/kavra-deck-linux' },
  ],
}

// Resolves with { url, close } once it listens on a free loopback port.
export function startFakeRelease() {
  const mode = { status: 200, delayMs: 0, localAssets: false }
  const count = { github: 0, hub: 0, dl: 0 }
  const build = '#!/bin/sh\necho stand-in build\n'
  const here = () => `http://127.0.0.1:${server.address().port}`
  const server = createServer((req, res) => {
    const json = (status, body) => res.writeHead(status, { 'content-type': 'application/json' }).end(JSON.stringify(body))
    if (req.method === 'POST' && req.url === '/__mode') {
      let data = ''
      req.on('data', (c) => (data += c))
      req.on('end', () => json(200, Object.assign(mode, JSON.parse(data))))
      return
    }
    if (req.url === '/__count') return json(200, count)
    if (/^\/repos\/[^/]+\/[^/]+\/releases\/latest$/.test(req.url)) {
      count.github++
      const local = {
        ...release,
        assets: [{ name: platformAsset, browser_download_url: `${here()}/dl/${platformAsset}` }],
      }
      const answer = () =>
        mode.status === 200 ? json(200, mode.localAssets ? local : release) : json(mode.status, { message: 'failing on purpose' })
      return mode.delayMs > 0 ? setTimeout(answer, mode.delayMs) : answer()
    }
    if (req.url === '/api/v2/deck/app/releases/latest') {
      count.hub++
      const { port } = server.address()
      return json(200, {
        success: true,
        data: { version: '10.0.0', notes: 'hub', download_url: `http://127.0.0.1:${port}/${platformAsset}` },
      })
    }
    if (req.url === `/dl/${platformAsset}`) {
      count.dl++
      return res.writeHead(200, { 'content-type': 'application/octet-stream' }).end(build)
    }
    if (req.url === `/dl/${platformAsset}.sha256`) {
      return res.writeHead(200).end(`${createHash('sha256').update(build).digest('hex')}  ${platformAsset}\n`)
    }
    json(404, { message: 'Not Found' })
  })
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () =>
      resolve({
        url: `http://127.0.0.1:${server.address().port}`,
        close: () => new Promise((done) => server.close(done)),
      }),
    )
  })
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  const { url } = await startFakeRelease()
  console.log(`fake ${url}`)
}
