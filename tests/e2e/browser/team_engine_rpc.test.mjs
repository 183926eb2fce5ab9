// The team engine of the real program over the web shell's /rpc, with the loopback stand-in of
// the engine as its child: the first start (setup, login, the run options, the sealed
// credentials, the generation id, the environment, the masked log, loopback only), later starts
// on the stored login and one new login when the engine refuses it, the failures that leave
// nothing running (an exit at start, a port in use, a .env, lost credentials), the end-user mode,
// and a program killed with SIGKILL taking its engine along.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test team_engine_rpc.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { copyFile, readFile, rm, stat, writeFile } from 'node:fs/promises'
import net from 'node:net'
import path from 'node:path'
import { requireProgram, runCleanups, shellRPC, until } from './harness.mjs'
import { listeners, processRuns, startProgramWithEngine } from './team_harness.mjs'

const rpcMs = 90_000
const lockedMsg = '当前版本不提供小队长功能'
const lockedHint = '如需组队共享,请安装 Kavra Deck 标准版'
const runOptions = [
  ['RegisterEnabled', false],
  ['PasswordRegisterEnabled', false],
  ['SelfUseModeEnabled', true],
  ['performance_setting.monitor_enabled', false],
]

test('team engine over /rpc: start, later starts, failures, end-user mode, kill -9', { timeout: 300_000 }, async () => {
  const cleanups = []
  try {
    await run(cleanups)
  } finally {
    await runCleanups(cleanups)
  }
})

const modeOf = async (file) => (await stat(file)).mode & 0o777
const banners = (log) => (log.match(/=== \S+ 启动队伍引擎 local-build,端口 \d+ ===/g) ?? []).length

async function run(cleanups) {
  const prog = await startProgramWithEngine(requireProgram(), cleanups)
  const { engine, env, port } = prog
  const rpc = shellRPC(prog.url, env.KAVRA_SHELL_TOKEN)
  const explain = async () => `\n--- engine log ---\n${await engine.log()}${prog.child.describe()}`
  const started = async () => {
    try {
      await rpc('TeamEngineStart')
    } catch (err) {
      assert.fail(`${err.message}${await explain()}`)
    }
    const s = await rpc('TeamEngineStatus')
    assert.equal(s.phase, 'ready', JSON.stringify(s))
    return s
  }
  const refusal = async () => {
    const err = await rpc('TeamEngineStart').then(() => null, (e) => e)
    assert.ok(err, 'the start did not fail')
    return err.message.replace(/^TeamEngineStart: /, '')
  }

  // 1. Installed through the override, stopped, on the port chosen for it.
  let s = await rpc('TeamEngineStatus')
  assert.equal(s.phase, 'stopped')
  assert.equal(s.installed, true)
  assert.equal(s.version, 'local-build')
  assert.equal(s.port, port)
  assert.equal(s.logPath, path.join(engine.dir, 'logs', 'engine.log'))
  assert.equal(s.lastError, undefined)

  // 2. The first start: ready, on loopback only.
  s = await started()
  assert.equal(s.running, true)
  assert.deepEqual(await listeners(port), [`127.0.0.1:${port}`])
  const reqs = await engine.requests()
  assert.equal(reqs[0].path, '/api/status')
  assert.deepEqual(await engine.calls(), ['GET /api/setup', 'POST /api/setup', 'POST /api/user/login',
    'PUT /api/option/', 'PUT /api/option/', 'PUT /api/option/', 'PUT /api/option/'])
  const calls = reqs.filter((r) => r.path !== '/api/status')
  const setup = JSON.parse(calls[1].body)
  assert.equal(setup.username, 'captain')
  assert.match(setup.password, /^[A-Za-z0-9_-]{32}$/)
  assert.equal(setup.confirmPassword, setup.password)
  assert.deepEqual(calls.slice(3).map((r) => JSON.parse(r.body)), runOptions.map(([key, value]) => ({ key, value })))
  const token = calls[3].authorization
  assert.match(token, /^Bearer \S+$/)
  assert.equal(calls[3].new_api_user, '1')

  // The environment: HOME, PATH and TMPDIR as the program has them, then the engine's own.
  const environ = await engine.environ()
  const secretOf = (name) => environ.find((e) => e.startsWith(`${name}=`))?.slice(name.length + 1) ?? ''
  const session = secretOf('SESSION_SECRET')
  const crypto = secretOf('CRYPTO_SECRET')
  assert.match(session, /^[0-9a-f]{64}$/)
  assert.match(crypto, /^[0-9a-f]{64}$/)
  assert.notEqual(session, crypto)
  assert.deepEqual(environ, [
    `HOME=${env.HOME}`, `PATH=${env.PATH}`, `TMPDIR=${env.TMPDIR}`,
    `PORT=${port}`, 'BIND_HOST=127.0.0.1', `SQLITE_PATH=${path.join(engine.dir, 'engine.db')}?_busy_timeout=30000`,
    `SESSION_SECRET=${session}`, `CRYPTO_SECRET=${crypto}`, 'GIN_MODE=release', 'GORM_LOG_SILENT=true',
    'CRITICAL_RATE_LIMIT=1000', 'GLOBAL_API_RATE_LIMIT=6000',
  ])

  // The sealed credentials and the generation id.
  const credText = await readFile(engine.file('engine.json'), 'utf8')
  const cred = JSON.parse(credText)
  assert.deepEqual(Object.keys(cred), ['version', 'sealed'])
  assert.equal(cred.version, 1)
  assert.match(cred.sealed, /^sbx1:/)
  assert.equal(await modeOf(engine.file('engine.json')), 0o600)
  for (const secret of [setup.password, session, crypto, token.slice('Bearer '.length)]) assert.ok(!credText.includes(secret))
  const id = await readFile(engine.file('instance.id'), 'utf8')
  assert.match(id, /^[0-9a-f]{32}\n$/)
  assert.equal(await modeOf(engine.file('instance.id')), 0o600)

  // The log: the banner, the secrets the engine printed masked.
  await until('the engine log to hold the login line', async () => (await engine.log()).includes('with password'), 30_000)
  let log = await engine.log()
  assert.equal(banners(log), 1, log)
  assert.ok(log.includes(`启动队伍引擎 local-build,端口 ${port} ===`), log)
  assert.ok(log.includes('session_secret = "<redacted>"'), log)
  assert.ok(log.includes('sk-<redacted>'), log)
  for (const secret of [session, crypto, setup.password]) assert.ok(!log.includes(secret), 'a secret stands in clear in the engine log')

  // 3. Stopped and started again: the stored login only; refused, exactly one new login.
  await rpc('TeamEngineStop')
  assert.equal((await rpc('TeamEngineStatus')).phase, 'stopped')
  await engine.clearRequests()
  await started()
  assert.deepEqual(await engine.calls(), ['GET /api/setup', 'GET /api/user/self'])
  assert.equal((await engine.requests()).find((r) => r.path === '/api/user/self').authorization, token)
  await rpc('TeamEngineStop')
  await engine.control({ revoke_tokens: true })
  await engine.clearRequests()
  await started()
  assert.deepEqual(await engine.calls(), ['GET /api/setup', 'GET /api/user/self', 'POST /api/user/login'])
  assert.equal(await readFile(engine.file('instance.id'), 'utf8'), id)
  await rpc('TeamEngineStop')
  await engine.control({})

  // 4. Failures keep nothing behind.
  // An engine that exits at once: its code and the log's last error line, then the next step.
  await engine.control({ exit_code: 3 })
  await engine.forgetRun()
  let text = await refusal()
  assert.match(text, /^队伍引擎意外退出\(退出码 3\):.*\[FATAL\] failed to open database/)
  assert.ok(text.endsWith(`。下一步:点「启动引擎」重试;若反复出现,打开日志 ${s.logPath} 查看完整原因`), text)
  s = await rpc('TeamEngineStatus')
  assert.equal(s.phase, 'error')
  assert.equal(`${s.lastError}。下一步:${s.lastErrorHint}`, text)
  assert.equal(s.running, false)
  assert.equal(await processRuns(await engine.pid()), false)
  await engine.control({})

  // The port in use: refused, no child started.
  const blocker = net.createServer()
  await new Promise((resolve, reject) => blocker.once('error', reject).listen(port, '127.0.0.1', resolve))
  await engine.forgetRun()
  text = await refusal()
  assert.equal(text, `端口 ${port} 已被其他程序占用,队伍引擎无法启动。下一步:关闭占用该端口的程序后重试(可在终端运行 ss -ltnp 'sport = :${port}' 找到进程号,再到系统监视器结束它),或重启电脑`)
  assert.equal(await engine.pid(), 0, 'a child was started although the port was taken')
  await new Promise((resolve) => blocker.close(resolve))

  // A .env in the data folder: refused before the log is opened.
  const before = banners(await engine.log())
  await writeFile(engine.file('.env'), 'SQL_DSN=postgres://elsewhere\n')
  text = await refusal()
  assert.equal(text, `引擎数据目录里出现了不该有的 .env 文件,为安全起见拒绝启动。下一步:删除 ${engine.file('.env')} 后重新启动引擎`)
  assert.equal(banners(await engine.log()), before)
  assert.equal(await engine.pid(), 0)
  await rm(engine.file('.env'))

  // The credentials gone while the engine's database is there.
  await copyFile(engine.file('engine.json'), engine.file('engine.json.kept'))
  await rm(engine.file('engine.json'))
  text = await refusal()
  assert.equal(text, `找到了引擎数据库,但对应的凭据文件不见了。下一步:如果换过电脑或 Windows 账号,或手动动过引擎文件,请先停止引擎,删除 ${engine.dir} 下的 engine.db 与 engine.json 后重新启动(会清空已发放的队员 key,队员需要重新领取)`)
  assert.equal((await rpc('TeamEngineStatus')).phase, 'error')
  await copyFile(engine.file('engine.json.kept'), engine.file('engine.json'))

  // 5. The end-user mode: the refusal, nothing started.
  await rpc('SetAppMode', 'enduser')
  s = await rpc('TeamEngineStatus')
  assert.deepEqual(s, { phase: 'not_installed', installed: false, version: '', running: false, port: 0, downloadDone: 0,
    downloadTotal: 0, lastError: lockedMsg, lastErrorHint: lockedHint, logPath: '' })
  assert.equal(await refusal(), `${lockedMsg}。下一步:${lockedHint}`)
  await assert.rejects(rpc('TeamEngineStop'), { message: `TeamEngineStop: ${lockedMsg}。下一步:${lockedHint}` })
  assert.equal(await engine.pid(), 0, 'the end-user mode started an engine')
  await rpc('SetAppMode', 'personal')

  // 6. Ready again; the program killed with SIGKILL takes its engine along.
  await engine.clearRequests()
  await started()
  const pid = await engine.pid()
  assert.ok(await processRuns(pid))
  prog.child.proc.kill('SIGKILL')
  await prog.child.exited
  await until('the engine to go with the program', async () => !(await processRuns(pid)), 30_000)
  assert.deepEqual(await listeners(port), [])
}
