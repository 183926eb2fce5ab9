// Share-back through the real program's /rpc on a temporary HOME and APPDATA with a stub
// `claude` on PATH: the candidates without what a pack delivered or a bundle imported, the
// masked preview with its risk notes, blocked previews that cannot be pushed, the push of a new
// branch to a bare repository behind a fake ssh, the refusals of a repository with the same
// files or a linked folder, a failed push repeated with the same token, opening the compare
// page through a recording xdg-open, the white-label lock, and an https repository served by
// git http-backend over loopback TLS.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test shareback_rpc.test.mjs
import { spawn } from 'node:child_process'
import { existsSync } from 'node:fs'
import { readFile, readdir, symlink, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { requireProgram, runCleanups, shellRPC, until } from './harness.mjs'
import { ghToken, startWithShareBack, teamRepo } from './shareback_fixture.mjs'

const expired = '预览已失效或不存在(预览只保留 10 分钟)。请重新预览后再推送'
const agentNote = '技能 / 子代理会影响助手的行为:发布前请再读一遍内容'
const scriptNote = '含可执行脚本:团队成员运行前请先审阅'
const lockText = '白标版本不能把本机内容分享回团队 / sharing back to the team is not available in a white-label build'

test('candidates, masked preview, push to the team repository and its refusals', async () => {
  const cleanups = []
  try {
    const bin = requireProgram()
    const { url, env, gitRoot, git, seedRepo, dataDir } = await startWithShareBack(bin, cleanups)
    const rpc = shellRPC(url, env.KAVRA_SHELL_TOKEN)
    const bare = path.join(gitRoot, 'srv', 'team.git')

    const list = await rpc('ShareBackCandidates')
    const ids = list.map((c) => c.id)
    assert.ok(ids.includes('skill:claude:review'), JSON.stringify(ids))
    assert.ok(ids.includes('agent:claude:helper'), JSON.stringify(ids))
    assert.ok(!ids.includes('skill:claude:packed'), 'a skill with a delivered file is not offered')
    assert.ok(!ids.includes('skill:claude:imported'), 'an imported skill is not offered')
    const review = list.find((c) => c.id === 'skill:claude:review')
    assert.equal(review.kind, 'skill')
    assert.equal(review.tool, 'claude')
    assert.equal(review.files, 2)
    assert.match(review.modifiedAt, /Z$/)

    const draft = { repo: teamRepo, ref: 'main', namespace: '', items: ['skill:claude:review', 'agent:claude:helper'] }
    const view = await rpc('ShareBackPreview', draft)
    assert.match(view.token, /^[0-9a-f]{32}$/)
    assert.match(view.branch, /^deck\/share\/annlee\/\d{8}-\d{6}$/)
    assert.equal(view.blocked, undefined, JSON.stringify(view.blocked))
    assert.deepEqual(view.files.map((f) => f.path), ['agents/helper.md', 'skills/review/SKILL.md', 'skills/review/check.sh'])
    const main = view.files.find((f) => f.path === 'skills/review/SKILL.md')
    assert.deepEqual(main.redactions, ['secret-pattern'])
    assert.equal(main.risks[0], agentNote)
    assert.ok(main.risks[1].startsWith('含已自动脱敏的内容:'), JSON.stringify(main.risks))
    assert.deepEqual(view.files.find((f) => f.path === 'skills/review/check.sh').risks, [scriptNote])
    assert.ok(!JSON.stringify(view).includes(ghToken))
    assert.equal(view.totalBytes, view.files.reduce((n, f) => n + f.bytes, 0))

    // Blocked previews: shown with a token that cannot be pushed.
    for (const [item, problem] of [
      ['skill:claude:binary', '文件 skills/binary/blob.md 是二进制文件(不是 UTF-8 文本),不能分享。请把它从技能里移走再重试'],
      ['skill:claude:huge', '文件 skills/huge/big.md 超过 1 MiB(1048577 字节),不能分享。请拆小或移除后重试'],
    ]) {
      const blocked = await rpc('ShareBackPreview', { ...draft, items: [item] })
      assert.deepEqual(blocked.blocked, [problem])
      assert.match(blocked.token, /^[0-9a-f]{32}$/)
      await assert.rejects(rpc('ShareBackPush', blocked.token), (e) => e.message.includes(expired))
    }

    // The push: the base branch plus only the previewed files, masked.
    const pushed = await rpc('ShareBackPush', view.token)
    assert.equal(pushed.branch, view.branch)
    assert.equal(pushed.compareUrl, undefined)
    assert.equal(pushed.hint, `已推送到分支 ${view.branch}。这个托管站点不在比较页白名单里,请在仓库网页上手动发起合并请求。`)
    assert.equal(git(bare, 'rev-parse', view.branch), pushed.commit)
    assert.equal(git(bare, 'log', '-1', '--format=%s', view.branch), '分享 3 个文件到团队资料包')
    assert.equal(git(bare, 'log', '-1', '--format=%an', view.branch), 'Ann Lee')
    assert.deepEqual(git(bare, 'ls-tree', '-r', '--name-only', view.branch).split('\n'),
      ['agents/helper.md', 'skills/old/SKILL.md', 'skills/review/SKILL.md', 'skills/review/check.sh', 'teampack.yaml'])
    const shared = git(bare, 'show', `${view.branch}:skills/review/SKILL.md`)
    assert.ok(!shared.includes(ghToken) && shared.includes('<redacted>'), shared)
    assert.equal(git(bare, 'rev-list', '--count', 'main'), '1', 'the base branch is untouched')
    await assert.rejects(rpc('ShareBackPush', view.token), (e) => e.message.includes(expired))
    const work = path.join(dataDir, 'teampack', 'shareback-work')
    assert.deepEqual(await readdir(work), [], 'the temporary clone is gone')

    // A repository that already holds the same files: nothing to share. Branches are stamped to
    // the second, so this preview starts in a second of its own.
    const pushedAt = Math.floor(Date.now() / 1000)
    await until('the next second', () => Math.floor(Date.now() / 1000) > pushedAt, 5_000, 20)
    const again = await rpc('ShareBackPreview', { ...draft, ref: view.branch })
    await assert.rejects(rpc('ShareBackPush', again.token), (e) => e.message.includes('团队仓库里已经有完全相同的内容,无需再分享'))

    // A repository whose skills folder is a link.
    await seedRepo('linked.git', async (seed) => {
      const { rm } = await import('node:fs/promises')
      await rm(path.join(seed, 'skills'), { recursive: true })
      await symlink('/tmp', path.join(seed, 'skills'))
    })
    const linked = await rpc('ShareBackPreview', { ...draft, repo: 'git@host:srv/linked.git' })
    await assert.rejects(rpc('ShareBackPush', linked.token),
      (e) => e.message.includes('团队仓库里的 skills/review/SKILL.md 是符号链接,已拒绝写入。请联系仓库管理员清理后重试'))

    // A repository that is not there yet: the failed push keeps the preview for another try.
    const later = await rpc('ShareBackPreview', { ...draft, repo: 'git@host:srv/later.git' })
    await assert.rejects(rpc('ShareBackPush', later.token), (e) => e.message.includes('git 操作失败'))
    await seedRepo('later.git')
    const retried = await rpc('ShareBackPush', later.token)
    assert.equal(git(path.join(gitRoot, 'srv', 'later.git'), 'rev-parse', later.branch), retried.commit)
  } finally {
    await runCleanups(cleanups)
  }
})

test('opening the compare page and the white-label lock', async () => {
  const cleanups = []
  try {
    const bin = requireProgram()
    const { url, env, fakebin, dataDir } = await startWithShareBack(bin, cleanups)
    const rpc = shellRPC(url, env.KAVRA_SHELL_TOKEN)
    const opened = path.join(fakebin, 'opened')
    await writeFile(path.join(fakebin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 })

    const refused = '不是受支持的比较页链接(只支持 github.com、gitlab.com、gitee.com、gitcode.com 的 https 链接)'
    for (const link of ['http://github.com/team/pack/compare/main...x', 'https://github.com:8443/team/pack',
      'https://ann@github.com/team/pack', 'https://git.example.com/team/pack']) {
      await assert.rejects(rpc('ShareBackOpenPR', link), (e) => e.message.includes(refused), link)
    }
    const link = 'HTTPS://GITHUB.COM/team/pack/compare/main...deck/share/ann/20260101-000000?expand=1'
    await rpc('ShareBackOpenPR', link)
    await until('the compare page opened', async () => existsSync(opened) && (await readFile(opened, 'utf8')).includes('GITHUB.COM'), 30_000)
    assert.equal((await readFile(opened, 'utf8')).trim(), link)

    const view = await rpc('ShareBackPreview', { repo: teamRepo, items: ['agent:claude:helper'] })
    await writeFile(path.join(dataDir, 'app-settings.json'), JSON.stringify({ appMode: 'enduser' }))
    await assert.rejects(rpc('ShareBackCandidates'), (e) => e.message.includes(lockText))
    await assert.rejects(rpc('ShareBackPreview', { repo: teamRepo, items: ['agent:claude:helper'] }), (e) => e.message.includes(lockText))
    await assert.rejects(rpc('ShareBackPush', view.token), (e) => e.message.includes(lockText))
    await assert.rejects(rpc('ShareBackOpenPR', link), (e) => e.message.includes(lockText))
  } finally {
    await runCleanups(cleanups)
  }
})

test('an https team repository behind git http-backend over loopback TLS', async () => {
  const cleanups = []
  try {
    const bin = requireProgram()
    let repo = ''
    let bare = ''
    const { url, env, git } = await startWithShareBack(bin, cleanups, {
      prepare: async ({ tmp, env, gitRoot, seedRepo, git }) => {
        await seedRepo('web.git')
        bare = path.join(gitRoot, 'srv', 'web.git')
        git(bare, 'config', 'http.receivepack', 'true')
        const tls = path.join(tmp, 'tls')
        const server = spawn('python3', [path.join(import.meta.dirname, '..', 'skills', 'git_https.py'), 'serve', tls, path.join(gitRoot, 'srv')],
          { stdio: ['ignore', 'pipe', 'pipe'] })
        cleanups.push(() => server.kill('SIGKILL'))
        let out = ''
        server.stdout.setEncoding('utf8').on('data', (d) => (out += d))
        const served = await until('the https git server', () => /http:\/\/127\.0\.0\.1:\d+/.exec(out)?.[0], 30_000)
        repo = `${served.replace('http:', 'https:')}/web.git`
        env.GIT_SSL_CAINFO = path.join(tls, 'ca.pem')
      },
    })
    const rpc = shellRPC(url, env.KAVRA_SHELL_TOKEN)
    const view = await rpc('ShareBackPreview', { repo, items: ['agent:claude:helper'], message: 'Add the helper' })
    const pushed = await rpc('ShareBackPush', view.token)
    assert.equal(git(bare, 'rev-parse', view.branch), pushed.commit)
    assert.equal(git(bare, 'log', '-1', '--format=%s', view.branch), 'Add the helper')
    assert.equal(git(bare, 'show', `${view.branch}:agents/helper.md`), '---\nname: helper\n---\nAnswer briefly.')
    assert.ok(pushed.hint.includes('这个托管站点不在比较页白名单里'), pushed.hint)
  } finally {
    await runCleanups(cleanups)
  }
})
