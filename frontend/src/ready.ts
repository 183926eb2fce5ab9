import { emit } from './bridge'

let announced = false

// The back-end replays what it held back each time it hears this, so say it once per page load.
export function announceReady(): void {
  if (announced) return
  announced = true
  emit('frontend:ready').catch((err: unknown) => console.error('frontend:ready not delivered', err))
}
