import { ref } from 'vue'
import { call, type MirrorResult, type MirrorStatus } from '../../bridge'

// The download-source state the Network page shows; the start-up check fills it too, so a
// change-over made while another page is open is there when the user arrives.
export const mirrorStatus = ref<MirrorStatus | null>(null)

let checked: Promise<MirrorResult | null> | null = null

// Once per page load: when the official npm, Node.js and Bun sources fail and the China
// mirror answers, the back-end switches over and leaves a notice for the Network page.
export function autoCheckMirrors(): Promise<MirrorResult | null> {
  checked ??= Promise.resolve(call('AutoEnableMirrorsIfNeeded'))
    .then((r) => {
      if (r?.status) mirrorStatus.value = r.status
      return r ?? null
    })
    .catch(() => null)
  return checked
}
