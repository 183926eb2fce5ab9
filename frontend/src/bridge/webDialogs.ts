// The web shell's file dialogs, shown by the page: the back-end asks with the event
// "shell:dialog" and waits; an open dialog uploads the chosen files, a folder dialog sends the
// typed path (the shell checks that the folder exists), cancelling tells it so. A file a save
// dialog promised comes back with a call's reply as a download.

export interface DialogRequest {
  id: string
  kind: 'open' | 'open-multiple' | 'folder'
  title?: string
  filters?: Array<{ name: string; pattern: string }>
}

export interface Download {
  url: string
  name: string
}

type Fetch = typeof fetch

const texts = {
  open: { zh: '选择文件', en: 'Choose a file' },
  openMultiple: { zh: '选择文件（可多选）', en: 'Choose files' },
  folder: { zh: '选择文件夹', en: 'Choose a folder' },
  openHint: {
    zh: '所选文件会上传到本程序数据目录下的临时文件夹，程序从那里读取。',
    en: 'The chosen file is uploaded into a temporary folder of the program’s data folder, where the program reads it.',
  },
  folderHint: {
    zh: '输入这台电脑上一个已存在文件夹的完整路径（可用 ~ 代表主目录）。',
    en: 'Type the full path of an existing folder on this computer (~ stands for your home folder).',
  },
  ok: { zh: '确定', en: 'OK' },
  cancel: { zh: '取消', en: 'Cancel' },
  uploading: { zh: '正在上传…', en: 'Uploading…' },
  noFile: { zh: '请先选择一个文件', en: 'Choose a file first' },
  'not-found': { zh: '这个文件夹不存在，请检查路径', en: 'This folder does not exist: check the path' },
  'not-absolute': { zh: '请输入以 / 或 ~ 开头的完整路径', en: 'Enter a full path starting with / or ~' },
  'not-a-folder': { zh: '这是一个文件，不是文件夹', en: 'This is a file, not a folder' },
  'too-large': { zh: '文件超过 1 GiB，无法上传', en: 'The file is larger than 1 GiB and cannot be uploaded' },
  gone: { zh: '这个对话框已经结束，请重新操作', en: 'This dialog has ended: please try again' },
  failed: { zh: '没有成功，请重试', en: 'That did not work: try again' },
} as const

type TextKey = keyof typeof texts

function say(doc: Document, key: TextKey): string {
  return texts[key][doc.documentElement.lang === 'en' ? 'en' : 'zh']
}

// "*.zip;*.json" → ".zip,.json" for the file input.
function acceptOf(filters: DialogRequest['filters']): string {
  const out: string[] = []
  for (const f of filters ?? []) {
    for (const p of f.pattern.split(';')) {
      const ext = p.trim().replace(/^\*/, '')
      if (ext.startsWith('.')) out.push(ext)
    }
  }
  return out.join(',')
}

async function refusal(res: Response, doc: Document): Promise<string> {
  try {
    const body = (await res.json()) as { code?: string }
    if (body.code && body.code in texts) return say(doc, body.code as TextKey)
  } catch {
    // not JSON: the generic text below
  }
  return say(doc, 'failed')
}

function post(fetchFn: Fetch, path: string, body: BodyInit, type: string): Promise<Response> {
  return fetchFn(path, { method: 'POST', headers: { 'Content-Type': type }, body, credentials: 'same-origin' })
}

function el<K extends keyof HTMLElementTagNameMap>(doc: Document, tag: K, attrs: Record<string, string> = {}, text = ''): HTMLElementTagNameMap[K] {
  const e = doc.createElement(tag)
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v)
  if (text) e.textContent = text
  return e
}

// Shows the dialog the back-end asked for and answers it; resolves once it is answered.
export function showDialog(request: DialogRequest, fetchFn: Fetch, doc: Document): Promise<void> {
  return new Promise((resolve) => {
    const box = el(doc, 'div', { 'data-testid': 'shell-dialog', role: 'dialog', 'aria-modal': 'true', class: 'deck-shell-dialog' })
    Object.assign(box.style, {
      position: 'fixed', inset: '0', zIndex: '10000', display: 'flex', alignItems: 'center', justifyContent: 'center',
      background: 'rgba(0,0,0,0.55)',
    })
    const panel = el(doc, 'form')
    Object.assign(panel.style, {
      background: 'rgb(27,38,54)', color: '#e8eaed', padding: '20px', borderRadius: '8px', minWidth: '420px',
      maxWidth: '640px', fontSize: '14px', boxShadow: '0 8px 32px rgba(0,0,0,0.5)',
    })
    const folder = request.kind === 'folder'
    const heading = el(doc, 'h3', {}, say(doc, folder ? 'folder' : request.kind === 'open-multiple' ? 'openMultiple' : 'open'))
    heading.style.margin = '0 0 8px'
    const hint = el(doc, 'p', {}, say(doc, folder ? 'folderHint' : 'openHint'))
    Object.assign(hint.style, { opacity: '0.75', fontSize: '12px', margin: '0 0 12px' })
    const input = folder
      ? el(doc, 'input', { type: 'text', 'data-testid': 'shell-dialog-path', placeholder: '/home/…', spellcheck: 'false' })
      : el(doc, 'input', { type: 'file', 'data-testid': 'shell-dialog-file' })
    if (!folder) {
      const accept = acceptOf(request.filters)
      if (accept) input.setAttribute('accept', accept)
      if (request.kind === 'open-multiple') input.multiple = true
    }
    input.style.width = '100%'
    const message = el(doc, 'div', { 'data-testid': 'shell-dialog-message', role: 'alert' })
    Object.assign(message.style, { color: '#f28b82', minHeight: '18px', margin: '8px 0', fontSize: '12px' })
    const ok = el(doc, 'button', { type: 'submit', 'data-testid': 'shell-dialog-ok' }, say(doc, 'ok'))
    const cancel = el(doc, 'button', { type: 'button', 'data-testid': 'shell-dialog-cancel' }, say(doc, 'cancel'))
    const row = el(doc, 'div')
    Object.assign(row.style, { display: 'flex', gap: '8px', justifyContent: 'flex-end' })
    row.append(cancel, ok)
    panel.append(heading, hint, input, message, row)
    box.append(panel)
    doc.body.append(box)
    input.focus()

    let done = false
    const finish = () => {
      if (done) return
      done = true
      box.remove()
      resolve()
    }
    const setBusy = (busy: boolean) => {
      ok.disabled = busy
      cancel.disabled = busy
    }

    cancel.addEventListener('click', async () => {
      setBusy(true)
      try {
        await post(fetchFn, '/dialog', JSON.stringify({ id: request.id, cancel: true }), 'application/json')
      } catch {
        // The shell is gone; the dialog ends here either way.
      }
      finish()
    })
    box.addEventListener('keydown', (ev) => {
      if (ev.key === 'Escape') cancel.click()
    })

    panel.addEventListener('submit', async (ev) => {
      ev.preventDefault()
      message.textContent = ''
      setBusy(true)
      try {
        if (folder) {
          const res = await post(fetchFn, '/dialog', JSON.stringify({ id: request.id, path: input.value }), 'application/json')
          if (res.ok) return finish()
          message.textContent = await refusal(res, doc)
          if (res.status === 404) finish()
          return
        }
        const files = Array.from(input.files ?? [])
        if (files.length === 0) {
          message.textContent = say(doc, 'noFile')
          return
        }
        message.textContent = say(doc, 'uploading')
        for (const [i, file] of files.entries()) {
          const last = i === files.length - 1 ? '1' : '0'
          const query = `id=${encodeURIComponent(request.id)}&name=${encodeURIComponent(file.name)}&last=${last}`
          const res = await post(fetchFn, `/dialog/upload?${query}`, file, 'application/octet-stream')
          if (!res.ok) {
            message.textContent = await refusal(res, doc)
            if (res.status === 404) finish()
            return
          }
        }
        finish()
      } catch {
        message.textContent = say(doc, 'failed')
      } finally {
        setBusy(false)
      }
    })
  })
}

// Hands each promised file to the browser as a download.
export function startDownloads(downloads: unknown, doc: Document): void {
  if (!Array.isArray(downloads)) return
  for (const d of downloads as Download[]) {
    if (typeof d?.url !== 'string' || !d.url.startsWith('/download/')) continue
    const a = el(doc, 'a', { href: d.url, download: typeof d.name === 'string' ? d.name : '' })
    a.style.display = 'none'
    doc.body.append(a)
    a.click()
    a.remove()
  }
}
