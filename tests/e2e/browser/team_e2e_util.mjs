// Readers the captain's team tests share: the audit journal of a program's data folder, the
// engine stand-in's database, and a restart of the program on the same folders.
import { execFile, spawn } from 'node:child_process'
import { readFile, readdir } from 'node:fs/promises'
import path from 'node:path'
import { promisify } from 'node:util'
import { Child, runCleanups } from './harness.mjs'

const run = promisify(execFile)

// auditLog(env)(operation) resolves with the journal entries of that operation, oldest first.
export function auditLog(env) {
  const dir = path.join(env.APPDATA, 'kavra-deck', 'audit')
  return async (operation) => {
    const files = (await readdir(dir).catch(() => [])).sort()
    const out = []
    for (const f of files) {
      for (const line of (await readFile(path.join(dir, f), 'utf8')).split('\n')) {
        if (!line) continue
        const e = JSON.parse(line)
        if (e.operation === operation) out.push(e)
      }
    }
    return out
  }
}

// One query against the engine stand-in's engine.db, its rows joined by line feeds.
export async function engineSQL(engine, q) {
  return (await run('sqlite3', ['-readonly', path.join(engine.dir, 'engine.db'), q])).stdout.trim()
}

// The program of startProgram's answer started again with the same folders and token; resolves
// with { child, url }.
export async function restartProgram(bin, prog, cleanups) {
  const child = new Child(spawn(bin, [], { cwd: prog.tmp, env: prog.env, stdio: ['ignore', 'pipe', 'pipe'] }))
  cleanups.push(async () => {
    if (!child.status) {
      child.proc.kill('SIGKILL')
      await child.exited
    }
  })
  const [, url] = await child.waitForLine(/^kavra-deck web shell: (http:\/\/127\.0\.0\.1:\d+\/\?token=\S+)$/, 30_000)
  return { child, url }
}

// A test body given its own list of cleanups, run whatever the body's outcome.
export const withCleanups = (fn) => async () => {
  const cleanups = []
  try {
    await fn(cleanups)
  } finally {
    await runCleanups(cleanups)
  }
}
