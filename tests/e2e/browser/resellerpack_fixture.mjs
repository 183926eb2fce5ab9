// What the reseller pack tests share: a pack with two roles, two secret slots, an MCP server
// started by npx and a hook; the program started with the loopback fake hub saved as the
// reseller's hub.
import { mkdir, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { startProgram } from './harness.mjs'
import { startFakeHub } from './fake_hub.mjs'

export const adminToken = 'reseller-admin-token-5c2e'
export const slug = 'beta'
export const modeRefusal = '资料包发布只在经销商模式下可用。请先在设置里切换到经销商模式并完成 Hub 配置'

export const resellerPack = {
  'teampack.yaml': 'name: Reseller Kit\nversion: 1.2.0\nnamespaces: [web]\nroles:\n  - id: dev\n    resources: {rules: [web]}\n  - id: ops\n',
  'skills/review/SKILL.md': '# review\nRead the diff first.\n',
  'rules/web/style.md': 'Use tabs.\n',
  'mcp/mcp.yaml': 'servers:\n  - name: docs\n    command: npx\n    args: ["-y", "@acme/docs-mcp"]\n    env: {DOCS_TOKEN: "${DOCS_TOKEN}", WIKI_TOKEN: "${WIKI_TOKEN}"}\n',
  'env/secrets.yaml': 'secrets:\n  - key: DOCS_TOKEN\n    description: The docs token\n  - key: WIKI_TOKEN\n',
  'hooks/hooks.yaml': 'hooks:\n  - id: mark\n    event: user-prompt-submit\n    command: hooks/mark.sh\n',
  'hooks/mark.sh': '#!/bin/sh\necho marked\n',
}

export async function writeTree(dir, files) {
  for (const [rel, text] of Object.entries(files)) {
    const file = path.join(dir, rel)
    await mkdir(path.dirname(file), { recursive: true })
    await writeFile(file, text)
  }
}

// The program in its first (personal) mode with the fake hub already saved as the reseller's.
export async function startReseller(bin, cleanups, extraEnv = {}, prepare = null) {
  const hub = await startFakeHub(cleanups)
  let packDir = ''
  const started = await startProgram(bin, cleanups, extraEnv, 30_000, async (ctx) => {
    packDir = path.join(ctx.tmp, 'packs', 'kit')
    await writeTree(packDir, resellerPack)
    if (prepare) await prepare({ ...ctx, packDir })
  })
  return { ...started, hub, packDir, dataDir: path.join(started.env.APPDATA, 'kavra-deck') }
}
