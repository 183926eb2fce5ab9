// The team engine installed by the real program over the web shell's /rpc from a loopback mirror
// (../team/fake_mirror.mjs) that serves the engine stand-in with its checksum and an Ed25519
// signature of a test key: the download followed in the status, a second install meanwhile, the
// files it leaves, the downloaded engine started, the order of the sources, the checksum file's
// forms, a wrong digest or signature and no key at all refused with nothing left, and no install
// while the engine runs.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test team_install_rpc.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdtemp, readFile, readdir, rm, stat } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { requireProgram, runCleanups, shellRPC, until } from './harness.mjs'
import { fakeEngineScript, startProgramWithMirror } from './team_harness.mjs'
import { engineArtifact, startFakeMirror } from '../team/fake_mirror.mjs'

const tag = 'desktop-v1.0.0-rc.42-1'
const pollMs = 60_000
const checkFailed = (reason) =>
  `引擎安装包校验没通过(${reason}),已删除下载的文件。下一步:稍后重试;若反复失败,请更新到最新版 Deck 或联系 Kavra 支持`

test('team engine install over /rpc from a loopback mirror', { timeout: 300_000 }, async () => {
  const cleanups = []
  try {
    await run(cleanups)
  } finally {
    await runCleanups(cleanups)
  }
})

async function run(cleanups) {
  const work = await mkdtemp(path.join(tmpdir(), 'kavra-team-mirror-'))
  const mirror = await startFakeMirror(fakeEngineScript, work)
  cleanups.push(() => rm(work, { recursive: true, force: true }))
  cleanups.push(() => mirror.close())

  const prog = await startProgramWithMirror(requireProgram(), cleanups, mirror, ['A', 'B'])
  const rpc = shellRPC(prog.url, prog.env.KAVRA_SHELL_TOKEN)
  const bin = path.join(prog.engine.dir, 'bin')
  const binFiles = async () => (await readdir(bin).catch(() => [])).sort()
  const status = () => rpc('TeamEngineStatus')
  const settled = async () => {
    let s
    await until('the install to end', async () => {
      s = await status()
      return s.phase === 'stopped' || s.phase === 'error'
    }, pollMs, 100)
    return s
  }
  const installFrom = async (setup) => {
    await rm(bin, { recursive: true, force: true })
    mirror.reset()
    await setup()
    mirror.clearSeen()
    await rpc('TeamEngineInstall')
    return settled()
  }

  // 1. Nothing installed; the install returns at once and is followed in the status.
  let s = await status()
  assert.equal(s.phase, 'not_installed')
  await mirror.mode('A', { hold: true })
  await rpc('TeamEngineInstall')
  await until('half of the artifact to arrive', async () => {
    s = await status()
    return s.phase === 'downloading' && s.downloadDone > 0
  }, pollMs, 50)
  assert.equal(s.downloadTotal, mirror.body.length)
  assert.equal(s.downloadDone, Math.floor(mirror.body.length / 2))
  const doneBefore = s.downloadDone
  // A second install meanwhile succeeds and starts nothing new.
  await rpc('TeamEngineInstall')
  assert.deepEqual(mirror.seen(), [`/A/${engineArtifact}`])
  mirror.release()
  await until('the check of the download', async () => (s = await status()).phase === 'verifying', pollMs, 50)
  assert.ok(s.downloadDone > doneBefore)
  assert.equal(s.downloadDone, mirror.body.length)
  await until('the held checksum request', async () => mirror.heldCount() === 1, pollMs, 50)
  mirror.release()
  s = await settled()
  assert.equal(s.phase, 'stopped', JSON.stringify(s))
  assert.equal(s.installed, true)
  assert.equal(s.version, tag)
  assert.equal(s.lastError, undefined)
  assert.deepEqual(mirror.seen(), [`/A/${engineArtifact}`, `/A/${engineArtifact}.sha256`, `/A/${engineArtifact}.sig`])
  assert.deepEqual(await binFiles(), [engineArtifact, 'version'])
  assert.deepEqual(await readFile(path.join(bin, engineArtifact)), mirror.body)
  assert.equal((await stat(path.join(bin, engineArtifact))).mode & 0o777, 0o755)
  const version = await readFile(path.join(bin, 'version'))
  assert.equal(version.length, 22)
  assert.equal(version.toString(), tag)

  // 2. The downloaded engine starts; while it runs, no install.
  await rpc('TeamEngineStart').catch(async (err) => assert.fail(`${err.message}\n${await prog.engine.log()}`))
  assert.equal((await status()).phase, 'ready')
  await assert.rejects(rpc('TeamEngineInstall'), { message: 'TeamEngineInstall: 引擎正在运行,不能重新安装。下一步:先停止引擎再安装' })
  await rpc('TeamEngineStop')

  // 3. The sources in order: A answering 404, the engine comes from B.
  s = await installFrom(() => mirror.mode('A', { artifact: '404' }))
  assert.equal(s.phase, 'stopped', JSON.stringify(s))
  assert.deepEqual(mirror.seen(), [`/A/${engineArtifact}`, `/B/${engineArtifact}`, `/B/${engineArtifact}.sha256`, `/B/${engineArtifact}.sig`])
  assert.deepEqual(await readFile(path.join(bin, engineArtifact)), mirror.body)

  // A checksum file in capitals with blanks and the file name is accepted.
  s = await installFrom(() => mirror.mode('A', { sha: 'upper' }))
  assert.equal(s.phase, 'stopped', JSON.stringify(s))

  // 4. A failed check deletes the download and tries no further source.
  for (const [m, reason] of [
    [{ sha: 'wrong' }, 'sha256 不匹配'],
    [{ sig: 'other' }, '签名无效: ed25519 signature verification failed — download aborted'],
  ]) {
    s = await installFrom(() => mirror.mode('A', m))
    assert.equal(s.phase, 'error')
    assert.equal(`${s.lastError}。下一步:${s.lastErrorHint}`, checkFailed(reason))
    assert.deepEqual(await binFiles(), [])
    assert.ok(!mirror.seen().some((p) => p.startsWith('/B/')), mirror.seen().join(' '))
  }
  await prog.child.stop(15_000)

  // 5. A single source answering 404, then the same mirror with no signing key at all.
  const lone = await startProgramWithMirror(requireProgram(), cleanups, mirror, ['A'], { pubKey: null })
  const rpc2 = shellRPC(lone.url, lone.env.KAVRA_SHELL_TOKEN)
  mirror.reset()
  await mirror.mode('A', { artifact: '404' })
  await rpc2('TeamEngineInstall')
  await until('the failed download', async () => (s = await rpc2('TeamEngineStatus')).phase === 'error', pollMs, 100)
  assert.equal(s.lastError, `下载队伍引擎失败:HTTP 404 from ${mirror.folder('A')}/${engineArtifact}`)
  assert.equal(s.lastErrorHint, '检查网络后重试;网络受限时可在「设置 → 网络代理」配置代理后再点「安装引擎」')
  mirror.reset()
  await rpc2('TeamEngineInstall')
  await until('the refused check', async () => (s = await rpc2('TeamEngineStatus')).phase === 'error' && s.lastError.startsWith('引擎安装包'), pollMs, 100)
  assert.equal(`${s.lastError}。下一步:${s.lastErrorHint}`, checkFailed('签名无效: no release-signing key in this build'))
  assert.deepEqual((await readdir(path.join(lone.engine.dir, 'bin'))).sort(), [])
  await lone.child.stop(15_000)
}
