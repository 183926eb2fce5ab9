import { describe, expect, it } from 'vitest'
import { inputQueue } from './tabs'

describe('terminal input queue', () => {
  it('sends one call at a time and keeps the order of what was typed meanwhile', async () => {
    const sent: string[] = []
    const open: Array<() => void> = []
    const type = inputQueue((d) => {
      sent.push(d)
      return new Promise<void>((resolve) => open.push(resolve))
    })
    type('h')
    type('e')
    type('l')
    expect(sent).toEqual(['h'])
    open.shift()!()
    await new Promise((r) => setTimeout(r, 0))
    expect(sent).toEqual(['h', 'el'])
    type('lo\r')
    expect(sent).toEqual(['h', 'el'])
    open.shift()!()
    await new Promise((r) => setTimeout(r, 0))
    expect(sent).toEqual(['h', 'el', 'lo\r'])
    open.shift()!()
    await new Promise((r) => setTimeout(r, 0))
    type('x')
    expect(sent).toEqual(['h', 'el', 'lo\r', 'x'])
  })

  it('goes on after a failed call', async () => {
    const sent: string[] = []
    let fail = true
    const type = inputQueue(async (d) => {
      sent.push(d)
      if (fail) {
        fail = false
        throw new Error('session not found')
      }
    })
    type('a')
    type('b')
    await new Promise((r) => setTimeout(r, 0))
    await new Promise((r) => setTimeout(r, 0))
    expect(sent).toEqual(['a', 'b'])
  })
})
