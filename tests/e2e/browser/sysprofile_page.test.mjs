// The System profile page of the real program in headless Chromium: the operating system,
// hardware and peripherals as this machine describes itself (a stand-in nvidia-smi on PATH),
// the developer tools with a fake node shadowed by a second copy, the MCP servers of the coding
// tools, the environment variables with an API key and a proxy password masked, the package
// mirrors of the network card, the probe list, a refresh that collects anew, and the public address
// from a loopback IP-information service, asked only when the button is pressed.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test sysprofile_page.test.mjs
import { randomInt } from 'node:crypto'
import { existsSync, readFileSync } from 'node:fs'
import { chmod, mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises'
import { createServer } from 'node:http'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { browserPath, clickWhenReady, openBrowser, requireProgram, runCleanups, settledProfile, shellRPC, startProgram, until } from './harness.mjs'

const pageMs = 90_000

function osRelease() {
  const out = {}
  for (const line of readFileSync('/etc/os-release', 'utf8').split('\n')) {
    const m = /^([A-Z_]+)=(.*)$/.exec(line)
    if (m) out[m[1]] = m[2].replace(/^"(.*)"$/, '$1')
  }
  return out
}

// 40 letters and digits with at least one of each kind.
function randomKey() {
  const chars = 'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789'
  for (;;) {
    const k = Array.from({ length: 40 }, () => chars[randomInt(chars.length)]).join('')
    if (/[a-z]/.test(k) && /[A-Z]/.test(k) && /\d/.test(k)) return k
  }
}

test('the System profile page shows the sections, collects anew and looks up the public address', async () => {
  const cleanups = []
  try {
    const bin = requireProgram()
    assert.ok(existsSync(browserPath), `${browserPath} is missing: scripts/deps.sh installs Debian's chromium`)
    let asked = 0
    const ipinfo = createServer((req, res) => {
      if (req.url !== '/json') return res.writeHead(404).end()
      asked++
      res.writeHead(200, { 'content-type': 'application/json' }).end(
        JSON.stringify({ ip: '203.0.113.7', city: 'Hangzhou', region: 'Zhejiang', country: 'CN', org: 'AS4134 Chinanet', loc: '1,2' }),
      )
    })
    await new Promise((resolve) => ipinfo.listen(0, '127.0.0.1', resolve))
    cleanups.push(() => new Promise((resolve) => ipinfo.close(resolve)))
    const fakebin = await mkdtemp(path.join(tmpdir(), 'kavra-e2e-smi-'))
    cleanups.push(() => rm(fakebin, { recursive: true, force: true }))
    await writeFile(
      path.join(fakebin, 'nvidia-smi'),
      '#!/bin/sh\nif [ -n "$1" ]; then echo "NVIDIA GeForce RTX 4090, 24564, 550.54.14"; exit 0; fi\n' +
        'echo "| NVIDIA-SMI 550.54.14   Driver Version: 550.54.14   CUDA Version: 12.4 |"\n',
    )
    await chmod(path.join(fakebin, 'nvidia-smi'), 0o755)
    const fakebin2 = await mkdtemp(path.join(tmpdir(), 'kavra-e2e-node-'))
    cleanups.push(() => rm(fakebin2, { recursive: true, force: true }))
    for (const dir of [fakebin, fakebin2]) {
      await writeFile(path.join(dir, 'node'), '#!/bin/sh\necho v20.11.0\n')
      await chmod(path.join(dir, 'node'), 0o755)
    }

    const key = randomKey()
    const { child, url, tmp, env } = await startProgram(
      bin,
      cleanups,
      {
        KAVRA_IPINFO_URL: `http://127.0.0.1:${ipinfo.address().port}`,
        TZ: 'Asia/Shanghai',
        LANG: 'zh_CN.UTF-8',
        PATH: `${fakebin}:${fakebin2}:${process.env.PATH}`,
        OPENAI_API_KEY: key,
        HTTPS_PROXY: 'http://u:pw@127.0.0.1:7890',
        NPM_CONFIG_REGISTRY: 'https://registry.npmmirror.com',
        GOPROXY: 'https://proxy.golang.org,direct',
      },
      30_000,
      async ({ env }) => {
        env.CARGO_HOME = path.join(env.HOME, '.cargo')
        await mkdir(env.CARGO_HOME, { recursive: true })
        await writeFile(
          path.join(env.CARGO_HOME, 'config.toml'),
          '[source.crates-io]\nreplace-with = "ustc"\n[source.ustc]\nregistry = "sparse+https://mirrors.ustc.edu.cn/crates.io-index/"\n',
        )
        await writeFile(
          path.join(env.HOME, '.claude.json'),
          JSON.stringify({ mcpServers: { x: { command: '/usr/bin/npx', args: ['-y', '@scope/server-x'] } } }),
        )
        await mkdir(path.join(env.HOME, '.gemini'), { recursive: true })
        await writeFile(
          path.join(env.HOME, '.gemini', 'settings.json'),
          '{\n  // the memory bridge\n  "mcpServers": {"memory": {"command": "kavra-deck", "args": ["--memory-mcp"]}}\n}\n',
        )
      },
    )
    const rpc = shellRPC(url, env.KAVRA_SHELL_TOKEN)
    // The page shows the cached profile: one whose probes all kept their budget.
    await settledProfile(rpc)
    const context = await openBrowser(tmp, cleanups, pageMs)
    const page = context.pages()[0] ?? (await context.newPage())
    const pageLog = []
    page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
    const explain = () => `\n--- page ---\n${pageLog.join('\n')}${child.describe()}`
    const testid = (id) => page.locator(`[data-testid="${id}"]`)
    await page.goto(url, { waitUntil: 'domcontentloaded', timeout: pageMs })
    await testid('nav').getByText('本机概况', { exact: true }).click({ timeout: pageMs })
    await testid('page-title').getByText('本机概况', { exact: true }).waitFor({ timeout: pageMs })

    // The operating system as /etc/os-release, the kernel and the zone say.
    const rel = osRelease()
    await testid('os-product').getByText(rel.PRETTY_NAME, { exact: true }).waitFor({ timeout: pageMs })
    assert.equal(await testid('os-timezone').innerText(), 'China Standard Time (UTC+08:00)', explain())
    assert.equal(await testid('os-codepage').innerText(), 'UTF-8')
    assert.match(await testid('os-locale').innerText(), /^zh-CN/)
    const shown = await rpc('GetSystemProfile')
    assert.equal(await testid('os-build').innerText(), shown.os.build)
    assert.equal(await testid('os-admin').innerText(), shown.os.isAdmin ? '是' : '否')
    assert.equal(await testid('os-wsl').count(), 0, 'WSL is no row on Linux')
    assert.doesNotMatch(await testid('os-terminals').innerText(), /Windows Terminal|Git Bash/)

    // Hardware: the processor of /proc/cpuinfo, the disk of "/" with its bar, NVIDIA's tool.
    const model = /^model name\s*:\s*(.*)$/m.exec(readFileSync('/proc/cpuinfo', 'utf8'))?.[1] ?? ''
    assert.equal(await testid('hw-cpu').innerText(), model || '未知')
    assert.match(await testid('hw-cores').innerText(), new RegExp(`${shown.hardware.cpu.logicalProcessors} 线程`))
    assert.match(await testid('hw-memory').innerText(), new RegExp(`共 ${shown.hardware.memory.totalGB.toFixed(1)} GB`))
    const systemDisk = page.locator('[data-testid^="hw-disk-system"]')
    assert.match(await systemDisk.innerText(), /^\/[\s\S]*系统盘[\s\S]*可用 [\d.]+ GB，共 [\d.]+ GB/, explain())
    assert.equal(await systemDisk.locator('.n-progress').count(), 1)
    const smi = await testid('hw-nvidia-smi').innerText()
    assert.match(smi, /NVIDIA GeForce RTX 4090 \(24564 MB\)/)
    assert.match(smi, /驱动 550\.54\.14/)
    assert.match(smi, /CUDA 12\.4/)
    if (shown.hardware.gpus.length === 0) await testid('hw-gpus-none').waitFor({ timeout: pageMs })

    // Peripherals: what the machine has, and no consent store on Linux.
    assert.equal(await testid('per-mic-access').innerText(), '系统未记录')
    assert.equal(await testid('per-camera-access').innerText(), '系统未记录')
    if (shown.peripherals.microphones.length === 0) assert.equal(await testid('per-microphones').innerText(), '没有找到')
    if (!shown.peripherals.bluetooth.adapterPresent) assert.equal(await testid('per-bluetooth').innerText(), '没有蓝牙适配器')
    assert.equal(await testid('net-cost').innerText(), '未知')

    // The developer tools: node from the first folder, its second copy shadowed.
    const node = testid('dev-tool-node')
    assert.equal(await node.locator('[data-testid="dev-tool-version"]').innerText(), '20.11.0', explain())
    assert.equal(await node.locator('[data-testid="dev-tool-path"]').innerText(), path.join(fakebin, 'node'))
    assert.match(await node.locator('[data-testid="dev-tool-shadowed"]').first().innerText(), new RegExp(`被遮住的副本：${fakebin2}/node`))
    assert.match(await node.innerText(), /有多份副本/)
    // The MCP servers per coding tool.
    assert.match(await testid('mcp-claude').innerText(), /^npx\s*server-x$/)
    assert.match(await testid('mcp-gemini').innerText(), /kavra-deck\s*recallo-server/)
    assert.match(await testid('mcp-codex').innerText(), /没有配置 MCP 服务/)
    assert.match(await testid('mcp-quarn').innerText(), /没有配置 MCP 服务/)

    // The environment: the key shown as its first three characters and length, the proxy
    // without its password, and neither anywhere on the page.
    const keyRow = testid('env-var-OPENAI_API_KEY')
    assert.match(await keyRow.innerText(), new RegExp(`${key.slice(0, 3)}…\\(40\\)`), explain())
    assert.match(await keyRow.innerText(), /密钥/)
    assert.match(await testid('env-ai-OPENAI_API_KEY').innerText(), /codex/)
    assert.match(await testid('env-var-HTTPS_PROXY').innerText(), /http:\/\/u:\*\*\*@127\.0\.0\.1:7890/)
    assert.match(await testid('net-env-proxy-HTTPS_PROXY').innerText(), /http:\/\/u:\*\*\*@127\.0\.0\.1:7890/)
    const text = await page.locator('body').innerText()
    assert.ok(!text.includes(key), 'the key is on the page')
    assert.ok(!text.includes('pw@'), 'the proxy password is on the page')

    // The mirrors, the China ones marked.
    const mirrors = await testid('net-mirrors').innerText()
    assert.match(mirrors, /cargo\s+https:\/\/mirrors\.ustc\.edu\.cn\/crates\.io-index\/\s*国内镜像/, explain())
    assert.match(mirrors, /go\s+https:\/\/proxy\.golang\.org\s+GOPROXY/)
    assert.match(mirrors, /npm\s+https:\/\/registry\.npmmirror\.com\s*国内镜像/)

    // Every probe in its row.
    for (const name of ['os', 'hardware', 'gpu-nvidia-smi', 'peripherals', 'devenv', 'network', 'proxy-candidates', 'power', 'netcost', 'envvars', 'products']) {
      await testid(`probe-${name}`).waitFor({ timeout: pageMs })
    }
    assert.match(await testid('probe-gpu-nvidia-smi').innerText(), /NVIDIA 显卡工具\s+\d+ ms\s+完成/)

    // 刷新 collects anew: once the clock is past the shown second, the time changes.
    const before = await testid('sysprofile-generated').innerText()
    const first = Date.parse(shown.generatedAt)
    await until('the clock past the first collection', () => Date.now() > first + 1100, pageMs, 100)
    await clickWhenReady(testid('sysprofile-refresh'), pageMs)
    await until('a new collection time', async () => (await testid('sysprofile-generated').innerText()) !== before, pageMs, 100)
      .catch((e) => assert.fail(e.message + explain()))
    assert.equal((await rpc('GetSystemProfile')).fromCache, true)

    // The public address only when asked.
    assert.equal(asked, 0)
    await clickWhenReady(testid('sysprofile-public-ip'), pageMs)
    await testid('sysprofile-public-address').getByText('203.0.113.7', { exact: true }).waitFor({ timeout: pageMs })
    assert.match(await testid('sysprofile-public-result').innerText(), /Hangzhou, Zhejiang, CN · AS4134 Chinanet/)
    assert.equal(asked, 1)
    assert.deepEqual(pageLog, [])
  } finally {
    await runCleanups(cleanups)
  }
})
