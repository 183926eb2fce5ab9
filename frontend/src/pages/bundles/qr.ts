// A QR code of a text in byte mode at the lowest error-correction level, so a bundle link of up to
// 2,900 characters fits (version 40 holds 2,953 bytes). The smallest version that holds the text
// is used and the mask with the lowest penalty. Returns rows of modules, true for dark.

// Error-correction codewords per block and number of blocks, level L, versions 1 to 40.
const eccPerBlock = [7, 10, 15, 20, 26, 18, 20, 24, 30, 18, 20, 24, 26, 30, 22, 24, 28, 30, 28, 28, 28, 28, 30, 30, 26, 28, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30]
const blockCount = [1, 1, 1, 1, 1, 2, 2, 2, 2, 4, 4, 4, 4, 4, 6, 6, 6, 6, 7, 8, 8, 9, 9, 10, 12, 12, 12, 13, 14, 15, 16, 17, 18, 19, 19, 20, 21, 22, 24, 25]

// Modules left for data and error correction once the function patterns are drawn.
function rawModules(ver: number): number {
  let n = (16 * ver + 128) * ver + 64
  if (ver >= 2) {
    const align = Math.floor(ver / 7) + 2
    n -= (25 * align - 10) * align - 55
    if (ver >= 7) n -= 36
  }
  return n
}

const eccOf = (ver: number) => eccPerBlock[ver - 1] ?? 0
const blocksOf = (ver: number) => blockCount[ver - 1] ?? 1
const dataCodewords = (ver: number) => Math.floor(rawModules(ver) / 8) - eccOf(ver) * blocksOf(ver)

function alignmentPositions(ver: number): number[] {
  if (ver === 1) return []
  const count = Math.floor(ver / 7) + 2
  const size = ver * 4 + 17
  const step = ver === 32 ? 26 : Math.ceil((ver * 4 + 4) / (count * 2 - 2)) * 2
  const out = [6]
  for (let pos = size - 7; out.length < count; pos -= step) out.splice(1, 0, pos)
  return out
}

// GF(256) with the polynomial x^8 + x^4 + x^3 + x^2 + 1.
function gfMul(a: number, b: number): number {
  let r = 0
  for (let i = 7; i >= 0; i--) {
    r = (r << 1) ^ ((r >>> 7) * 0x11d)
    r ^= ((b >>> i) & 1) * a
  }
  return r & 0xff
}

function rsDivisor(degree: number): number[] {
  const d = new Array<number>(degree).fill(0)
  d[degree - 1] = 1
  let root = 1
  for (let i = 0; i < degree; i++) {
    for (let j = 0; j < degree; j++) {
      d[j] = gfMul(d[j] ?? 0, root) ^ (j + 1 < degree ? (d[j + 1] ?? 0) : 0)
    }
    root = gfMul(root, 2)
  }
  return d
}

function rsRemainder(data: number[], divisor: number[]): number[] {
  const r = new Array<number>(divisor.length).fill(0)
  for (const b of data) {
    const factor = b ^ (r.shift() ?? 0)
    r.push(0)
    divisor.forEach((c, i) => (r[i] = (r[i] ?? 0) ^ gfMul(c, factor)))
  }
  return r
}

function codewords(bytes: Uint8Array, ver: number): number[] {
  const capacity = dataCodewords(ver)
  const bits: number[] = []
  const put = (value: number, len: number) => {
    for (let i = len - 1; i >= 0; i--) bits.push((value >>> i) & 1)
  }
  put(4, 4)
  put(bytes.length, ver <= 9 ? 8 : 16)
  bytes.forEach((b) => put(b, 8))
  put(0, Math.min(4, capacity * 8 - bits.length))
  put(0, (8 - (bits.length % 8)) % 8)
  const data: number[] = []
  for (let i = 0; i < bits.length; i += 8) data.push(bits.slice(i, i + 8).reduce((a, b) => (a << 1) | b, 0))
  for (let pad = 0xec; data.length < capacity; pad ^= 0xec ^ 0x11) data.push(pad)

  const blocks = blocksOf(ver)
  const ecc = eccOf(ver)
  const total = Math.floor(rawModules(ver) / 8)
  const shortBlocks = blocks - (total % blocks)
  const shortLen = Math.floor(total / blocks)
  const divisor = rsDivisor(ecc)
  const dataBlocks: number[][] = []
  const eccBlocks: number[][] = []
  for (let i = 0, k = 0; i < blocks; i++) {
    const len = shortLen - ecc + (i < shortBlocks ? 0 : 1)
    const block = data.slice(k, k + len)
    k += len
    dataBlocks.push(block)
    eccBlocks.push(rsRemainder(block, divisor))
  }
  const out: number[] = []
  for (let i = 0; i <= shortLen - ecc; i++) dataBlocks.forEach((b) => i < b.length && out.push(b[i] ?? 0))
  for (let i = 0; i < ecc; i++) eccBlocks.forEach((b) => out.push(b[i] ?? 0))
  return out
}

const masks: Array<(x: number, y: number) => boolean> = [
  (x, y) => (x + y) % 2 === 0,
  (_x, y) => y % 2 === 0,
  (x) => x % 3 === 0,
  (x, y) => (x + y) % 3 === 0,
  (x, y) => (Math.floor(x / 3) + Math.floor(y / 2)) % 2 === 0,
  (x, y) => ((x * y) % 2) + ((x * y) % 3) === 0,
  (x, y) => (((x * y) % 2) + ((x * y) % 3)) % 2 === 0,
  (x, y) => (((x + y) % 2) + ((x * y) % 3)) % 2 === 0,
]

function bchBits(data: number, genBits: number, gen: number): number {
  let rem = data
  for (let i = 0; i < genBits; i++) rem = (rem << 1) ^ ((rem >>> (genBits - 1)) * gen)
  return (data << genBits) | (rem & ((1 << genBits) - 1))
}

const at = (m: boolean[][], x: number, y: number): boolean => m[y]?.[x] ?? false
const row = (m: boolean[][], y: number): boolean[] => m[y] ?? []

// The penalty of a finished symbol: runs, 2x2 blocks, finder-like patterns and the dark share.
function penalty(m: boolean[][]): number {
  const size = m.length
  let score = 0
  const lines: boolean[][] = []
  for (let i = 0; i < size; i++) {
    lines.push(row(m, i))
    lines.push(m.map((r) => r[i] ?? false))
  }
  const finder = [true, false, true, true, true, false, true]
  for (const line of lines) {
    let run = 1
    for (let i = 1; i <= size; i++) {
      if (i < size && line[i] === line[i - 1]) run++
      else {
        if (run >= 5) score += run - 2
        run = 1
      }
    }
    for (let i = 0; i + 7 <= size; i++) {
      if (!finder.every((v, k) => line[i + k] === v)) continue
      const lightBefore = i >= 4 && [1, 2, 3, 4].every((k) => !line[i - k])
      const lightAfter = i + 11 <= size && [7, 8, 9, 10].every((k) => !line[i + k])
      if (lightBefore || lightAfter) score += 40
    }
  }
  let dark = 0
  for (let y = 0; y < size; y++) {
    for (let x = 0; x < size; x++) {
      if (at(m, x, y)) dark++
      if (x + 1 < size && y + 1 < size && at(m, x, y) === at(m, x + 1, y) && at(m, x, y) === at(m, x, y + 1) && at(m, x, y) === at(m, x + 1, y + 1)) score += 3
    }
  }
  score += Math.floor(Math.abs(dark * 20 - size * size * 10) / (size * size)) * 10
  return score
}

export function qrVersionFor(byteLength: number): number {
  for (let ver = 1; ver <= 40; ver++) {
    if (byteLength + (ver <= 9 ? 2 : 3) <= dataCodewords(ver)) return ver
  }
  return 0
}

// null when the text is too long for any version.
export function qrMatrix(text: string): boolean[][] | null {
  const bytes = new TextEncoder().encode(text)
  const ver = qrVersionFor(bytes.length)
  if (!ver) return null
  const size = ver * 4 + 17
  const dark = Array.from({ length: size }, () => new Array<boolean>(size).fill(false))
  const fixed = Array.from({ length: size }, () => new Array<boolean>(size).fill(false))
  const set = (x: number, y: number, on: boolean) => {
    if (x < 0 || y < 0 || x >= size || y >= size) return
    row(dark, y)[x] = on
    row(fixed, y)[x] = true
  }
  for (let i = 0; i < size; i++) {
    set(6, i, i % 2 === 0)
    set(i, 6, i % 2 === 0)
  }
  for (const [cx, cy] of [[3, 3], [size - 4, 3], [3, size - 4]] as const) {
    for (let dy = -4; dy <= 4; dy++) {
      for (let dx = -4; dx <= 4; dx++) {
        const d = Math.max(Math.abs(dx), Math.abs(dy))
        set(cx + dx, cy + dy, d !== 2 && d !== 4)
      }
    }
  }
  const align = alignmentPositions(ver)
  const last = align.length - 1
  align.forEach((ay, i) =>
    align.forEach((ax, j) => {
      if ((i === 0 && j === 0) || (i === 0 && j === last) || (i === last && j === 0)) return
      for (let dy = -2; dy <= 2; dy++) for (let dx = -2; dx <= 2; dx++) set(ax + dx, ay + dy, Math.max(Math.abs(dx), Math.abs(dy)) !== 1)
    }),
  )
  const drawFormat = (mask: number) => {
    // Level L is 01.
    const bits = bchBits((1 << 3) | mask, 10, 0x537) ^ 0x5412
    const bit = (i: number) => ((bits >>> i) & 1) === 1
    for (let i = 0; i <= 5; i++) set(8, i, bit(i))
    set(8, 7, bit(6))
    set(8, 8, bit(7))
    set(7, 8, bit(8))
    for (let i = 9; i < 15; i++) set(14 - i, 8, bit(i))
    for (let i = 0; i < 8; i++) set(size - 1 - i, 8, bit(i))
    for (let i = 8; i < 15; i++) set(8, size - 15 + i, bit(i))
    set(8, size - 8, true)
  }
  drawFormat(0)
  if (ver >= 7) {
    const bits = bchBits(ver, 12, 0x1f25)
    for (let i = 0; i < 18; i++) {
      const on = ((bits >>> i) & 1) === 1
      const a = size - 11 + (i % 3)
      const b = Math.floor(i / 3)
      set(a, b, on)
      set(b, a, on)
    }
  }
  const words = codewords(bytes, ver)
  let i = 0
  for (let right = size - 1; right >= 1; right -= 2) {
    if (right === 6) right = 5
    for (let vert = 0; vert < size; vert++) {
      for (let j = 0; j < 2; j++) {
        const x = right - j
        const upward = ((right + 1) & 2) === 0
        const y = upward ? size - 1 - vert : vert
        if (at(fixed, x, y) || i >= words.length * 8) continue
        row(dark, y)[x] = (((words[i >>> 3] ?? 0) >>> (7 - (i & 7))) & 1) === 1
        i++
      }
    }
  }
  let best: boolean[][] | null = null
  let bestScore = Infinity
  for (let mask = 0; mask < 8; mask++) {
    drawFormat(mask)
    const pattern = masks[mask] ?? masks[0]!
    const m = dark.map((r, y) => r.map((v, x) => (at(fixed, x, y) ? v : v !== pattern(x, y))))
    const score = penalty(m)
    if (score < bestScore) {
      bestScore = score
      best = m
    }
  }
  return best
}

// The symbol as one SVG path with a four-module quiet zone, one unit per module.
export function qrPath(m: boolean[][]): string {
  let d = ''
  m.forEach((r, y) => r.forEach((on, x) => on && (d += `M${x + 4} ${y + 4}h1v1h-1z`)))
  return d
}
