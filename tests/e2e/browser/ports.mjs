// A loopback port nothing listens on, for a program started next to bind.
//
// A port from a listen on port 0 comes from the kernel's ephemeral range, the
// same range every outgoing connection takes its local port from, so with tests
// running side by side one of their connections can hold it by the time the
// program binds. Ports below that range are only ever taken by an explicit
// bind, so one is picked there at random and checked.
import { readFileSync } from 'node:fs'
import net from 'node:net'

function ephemeralLow() {
  try {
    const low = Number.parseInt(readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').split(/\s+/)[0], 10)
    return Number.isFinite(low) ? low : 32768
  } catch {
    return 32768
  }
}

function listenOn(port) {
  return new Promise((resolve) => {
    const s = net.createServer()
    s.once('error', () => resolve(null))
    s.listen(port, '127.0.0.1', () => {
      const got = s.address().port
      s.close(() => resolve(got))
    })
  })
}

export async function freePort() {
  const low = ephemeralLow()
  if (low > 12000) {
    for (let i = 0; i < 200; i++) {
      const got = await listenOn(10000 + Math.floor(Math.random() * (low - 10000)))
      if (got) return got
    }
  }
  const got = await listenOn(0)
  if (!got) throw new Error('no free loopback port')
  return got
}
