// Starts one of the translator's loopback test servers and waits for the
// line "listening http://127.0.0.1:<port>" it prints once it accepts.
import { spawn } from 'node:child_process'

const startupMs = 20_000

export function startTranslatorServer(bin, fixtures) {
  return new Promise((resolve, reject) => {
    const proc = spawn(bin, [fixtures], { stdio: ['pipe', 'pipe', 'pipe'] })
    let out = ''
    let err = ''
    const timer = setTimeout(() => reject(new Error(`server did not start in time\n${out}\n${err}`)), startupMs)
    proc.stderr.setEncoding('utf8').on('data', (d) => (err += d))
    proc.stdout.setEncoding('utf8').on('data', (d) => {
      out += d
      const m = out.match(/^listening (http:\/\/127\.0\.0\.1:\d+)$/m)
      if (m) {
        clearTimeout(timer)
        resolve({ proc, url: m[1] })
      }
    })
    proc.on('error', (e) => {
      clearTimeout(timer)
      reject(e)
    })
    proc.on('exit', (code) => {
      clearTimeout(timer)
      reject(new Error(`server exited early (${code})\n${out}\n${err}`))
    })
  })
}
