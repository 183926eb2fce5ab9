import { vi } from 'vitest'

// The test files of a worker share one document and the libraries' modules (loading those
// again for every file was most of the tests' time), so each file starts from what a fresh
// worker would give it: empty storage and page, the first address, real timers, no stubs,
// and its own copy of this front-end's modules, so module-level state and the mocks of
// another file do not carry over.
const first = globalThis as { kavraTestURL?: string }
first.kavraTestURL ??= location.href
localStorage.clear()
sessionStorage.clear()
document.body.innerHTML = ''
document.documentElement.removeAttribute('lang')
history.replaceState(null, '', first.kavraTestURL)
vi.useRealTimers()
vi.unstubAllGlobals()
vi.unstubAllEnvs()
vi.resetModules()
