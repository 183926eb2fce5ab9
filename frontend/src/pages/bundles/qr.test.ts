import { describe, expect, it } from 'vitest'
import { qrMatrix, qrVersionFor } from './qr'

// The 15 format bits read back from around the top-left finder, unmasked.
function formatBits(m: boolean[][]): number {
  const cells: Array<[number, number]> = []
  for (let i = 0; i <= 5; i++) cells.push([8, i])
  cells.push([8, 7], [8, 8], [7, 8])
  for (let i = 9; i < 15; i++) cells.push([14 - i, 8])
  return cells.reduce((bits, [x, y], i) => bits | ((m[y]![x] ? 1 : 0) << i), 0) ^ 0x5412
}

describe('qrMatrix', () => {
  it('takes the smallest version that holds the text, up to a 2,953-byte link', () => {
    expect(qrVersionFor(17)).toBe(1)
    expect(qrVersionFor(18)).toBe(2)
    expect(qrVersionFor(2900)).toBe(40)
    expect(qrVersionFor(2953)).toBe(40)
    expect(qrVersionFor(2954)).toBe(0)
    expect(qrMatrix('x'.repeat(2954))).toBeNull()
  })

  it.each([['hello', 1], ['deck://import?data=' + 'A'.repeat(300) + '&type=bundle', 0], ['é'.repeat(1470), 40]])(
    'draws finders, timing and level-L format bits for %#',
    (text, version) => {
      const m = qrMatrix(text)!
      const size = m.length
      if (version) expect(size).toBe(version * 4 + 17)
      expect((size - 17) % 4).toBe(0)
      for (const [cx, cy] of [[3, 3], [size - 4, 3], [3, size - 4]] as const) {
        expect(m[cy]![cx]).toBe(true)
        expect(m[cy]![cx + 2]).toBe(false)
        expect(m[cy]![cx + 3]).toBe(true)
      }
      for (let i = 8; i < size - 8; i++) {
        expect(m[6]![i]).toBe(i % 2 === 0)
        expect(m[i]![6]).toBe(i % 2 === 0)
      }
      const bits = formatBits(m)
      expect(bits >>> 13).toBe(1) // level L
      expect(m[size - 8]![8]).toBe(true)
    },
  )
})
