// The method ran and failed; the message is the back-end's own text, meant for the user.
export class BackendError extends Error {
  constructor(message: string) {
    super(message)
    this.name = 'BackendError'
  }
}

// The request never got an answer from the method: no handler, HTTP failure, broken reply.
export class TransportError extends Error {
  readonly status: number | undefined

  constructor(message: string, status?: number) {
    super(message)
    this.name = 'TransportError'
    this.status = status
  }
}

export type ErrorLang = 'zh' | 'en'

// A failure as the page tells it: what happened and what to do next, in the page's language,
// and the back-end's own words for the details toggle (empty when the text is those words).
export interface ExplainedError {
  text: string
  next: string
  raw: string
}

interface Words {
  zh: string
  en: string
}

interface Rule {
  test: RegExp
  text: Words | ((m: RegExpMatchArray) => Words)
  next?: Words
}

const checkNetwork: Words = {
  zh: '请检查网络连接和代理设置（“网络与诊断”页），再试一次。',
  en: 'Check the network connection and the proxy settings (Network page), then try again.',
}

// The back-end's texts a user meets, by what they say. First match wins.
const rules: Rule[] = [
  {
    // The page's own request never reached the method (the window or the web shell refused it).
    test: /^bridge: /,
    text: { zh: '程序没有回应这次操作', en: 'The program did not answer this request' },
    next: { zh: '请重新打开页面；仍然如此时重新启动本程序。', en: 'Reload the page; if it stays so, restart the program.' },
  },
  {
    // A deck:// link the program could not take; its own words say why, in Chinese.
    test: /^deeplink:\s*(.*)$/s,
    text: (m) => ({ zh: `链接无法打开：${m[1]!.trim()}`, en: 'This link could not be opened' }),
    next: { zh: '请检查链接，或请发送者重新生成一个。', en: 'Check the link, or ask its sender for a new one; the details hold the program’s own words.' },
  },
  {
    // No notification service to show toasts with (no desktop session, a browser from afar).
    test: /不支持系统通知|系统通知当前不可用/,
    text: { zh: '这里现在发不了系统通知', en: 'Desktop notices cannot be shown here right now' },
    next: {
      zh: '没有桌面会话时（例如从浏览器使用本程序）就是这样；飞书、Telegram 和 Slack 不受影响。',
      en: 'So it is without a desktop session (when the program is used from a browser, for one); Feishu, Telegram and Slack still work.',
    },
  },
  {
    // The desktop notifier's last failure, as its status keeps it.
    test: /^发送失败[:：]/,
    text: { zh: '上一条系统通知没有发出去', en: 'The last desktop notice could not be sent' },
    next: { zh: '详情里是系统的原话。', en: 'The details hold the system’s own words.' },
  },
  {
    test: /upstream URL not configured/,
    text: {
      zh: '还没有能转发请求的地方：请在“网关”页的“上游”里填写地址和密钥，或在“渠道”页添加一个渠道',
      en: 'Nothing can serve requests yet: enter the upstream address and key under “Upstream” on the Gateway page, or add a channel on the Channels page',
    },
  },
  { test: /invalid API endpoint URL/, text: { zh: '上游地址无效：必须以 http:// 或 https:// 开头', en: 'Invalid upstream address: it must start with http:// or https://' } },
  { test: /upstream proxy config invalid/, text: { zh: '上游代理设置无效', en: 'The upstream proxy setting is invalid' }, next: { zh: '请在“网络与诊断”页改正代理地址。', en: 'Correct the proxy address on the Network page.' } },
  { test: /gateway not initialized/, text: { zh: '网关未能初始化', en: 'The gateway could not be set up' }, next: { zh: '请重新启动本程序；仍然如此时查看详情。', en: 'Restart the program; if it stays so, see the details.' } },
  {
    test: /address already in use|is in use by another process/,
    text: { zh: '端口已被占用，请换一个端口', en: 'The port is taken; pick another one' },
    next: { zh: '在“网关”页的“网关设置”里换一个端口并保存。', en: 'Choose another port under “Gateway settings” on the Gateway page and save.' },
  },
  {
    test: /no application window is available/,
    text: { zh: '这一步需要程序窗口，现在没有可用的窗口', en: 'This step needs the program’s window, and none is open' },
    next: { zh: '请在桌面上打开本程序，或在浏览器页面里重试。', en: 'Open the program on the desktop, or try again from the browser page.' },
  },
  {
    test: /user token not configured|not-logged-in/,
    text: { zh: '还没有登录 Kavra 账号', en: 'You are not signed in to a Kavra account' },
    next: { zh: '请在“账户”页登录。', en: 'Sign in on the Account page.' },
  },
  {
    test: /desktop-off:/,
    text: { zh: '系统通知还没开启', en: 'Desktop notifications are off' },
    next: { zh: '先打开“在系统通知中心提醒我”，再发送测试通知。', en: 'Turn on “Notify me in the system notification center” first, then send the test.' },
  },
  {
    test: /telegram sendMessage returned HTTP (\d+)/,
    text: (m) => ({ zh: `Telegram 没有收下消息（HTTP ${m[1]}）`, en: `Telegram did not take the message (HTTP ${m[1]})` }),
    next: { zh: '请检查机器人令牌和聊天 ID 是否正确。', en: 'Check the bot token and the chat ID.' },
  },
  {
    test: /parse rules: yaml: line (\d+)/,
    text: (m) => ({ zh: `路由规则第 ${m[1]} 行的 YAML 写法有误，没有保存`, en: `Line ${m[1]} of the routing rules is not valid YAML; nothing was saved` }),
    next: { zh: '改正这一行后再保存；详情里有解析器的原话。', en: 'Correct that line and save again; the details hold the parser’s own words.' },
  },
  {
    test: /yaml:/,
    text: { zh: 'YAML 写法有误，没有保存', en: 'The YAML is not valid; nothing was saved' },
    next: { zh: '改正后再保存；详情里有解析器的原话。', en: 'Correct it and save again; the details hold the parser’s own words.' },
  },
  {
    test: /telegram rejected message/,
    text: { zh: 'Telegram 拒绝了这条消息', en: 'Telegram refused the message' },
    next: { zh: '请检查机器人令牌和聊天 ID 是否正确。', en: 'Check the bot token and the chat ID.' },
  },
  {
    // A service of the program that did not come up at start.
    test: /\bnot initiali[sz]ed\b|未初始化/,
    text: { zh: '程序的这一部分没能准备好', en: 'This part of the program could not be set up' },
    next: { zh: '请重新启动本程序；仍然如此时查看详情。', en: 'Restart the program; if it stays so, see the details.' },
  },
  {
    test: /API endpoint not configured/,
    text: { zh: '还没有设置服务地址', en: 'No service address is set' },
    next: { zh: '请在“网关”页的“上游”里填写地址。', en: 'Enter it under “Upstream” on the Gateway page.' },
  },
  { test: /config name must not be empty/, text: { zh: '请先填写名称', en: 'Enter a name first' } },
  { test: /no directory selected/, text: { zh: '没有选择文件夹，什么也没有导出', en: 'No folder was chosen; nothing was exported' } },
  {
    test: /Deck 不会替你运行系统的软件包管理器/,
    text: { zh: '自动安装没有成功，Deck 不会替你运行系统的软件包管理器', en: 'The automatic install did not work, and Deck does not run your system’s package manager' },
    next: {
      zh: '请用发行版自带的包管理器安装（例如 sudo apt install nodejs npm），再回来重试。',
      en: 'Install it with your distribution’s package manager (for example sudo apt install nodejs npm), then try again.',
    },
  },
  {
    test: /^busy:/,
    text: { zh: '另一项同类操作还没结束', en: 'Another change of this kind is still running' },
    next: { zh: '请稍后再试。', en: 'Try again in a moment.' },
  },
  {
    test: /server "(.*)" not on allowlist/,
    text: (m) => ({ zh: `「${m[1]}」不在允许列表中`, en: `“${m[1]}” is not on the allowlist` }),
    next: { zh: '把它的名字加进允许列表再检查。', en: 'Add its name to the allowlist and check again.' },
  },
  { test: /unknown server "(.*)"/, text: (m) => ({ zh: `MCP 中枢里没有登记「${m[1]}」`, en: `“${m[1]}” is not registered in the MCP hub` }) },
  {
    test: /mcp store not initialized/,
    text: { zh: 'MCP 预设库没能准备好', en: 'The MCP preset store could not be set up' },
    next: { zh: '请重新启动本程序；仍然如此时查看详情。', en: 'Restart the program; if it stays so, see the details.' },
  },
  {
    test: /mcpmarket: registry answered (\d+)/,
    text: (m) => ({ zh: `MCP 注册表回答了 HTTP ${m[1]}，没有取到列表`, en: `The MCP registry answered HTTP ${m[1]}; no listing was fetched` }),
    next: { zh: '稍后再试。', en: 'Try again later.' },
  },
  { test: /preset not found/, text: { zh: '这个预设已经不在了', en: 'That preset is no longer there' } },
  // The organisation chart's refusals: each leaves the chart as it was.
  {
    test: /^cycle detected — cannot reparent "(.*)" under itself$/,
    text: { zh: '不能把部门移到它自己或它的下级部门之下，什么也没有改', en: 'A department cannot go under itself or one of its own sub-departments; nothing was changed' },
  },
  {
    test: /^department "(.*)" has child department "(.*)" — reassign or delete children first$/,
    text: (m) => ({ zh: `部门 ${m[1]} 下面还有子部门 ${m[2]}，不能删除`, en: `Department ${m[1]} still has the sub-department ${m[2]}, so it was not deleted` }),
    next: { zh: '先把子部门移到别处或删除。', en: 'Move the sub-departments elsewhere or delete them first.' },
  },
  {
    test: /^department "(.*)" has employee "(.*)" — reassign first$/,
    text: (m) => ({ zh: `部门 ${m[1]} 里还有员工 ${m[2]}（已停用的也算），不能删除`, en: `Department ${m[1]} still has the employee ${m[2]} (inactive ones count too), so it was not deleted` }),
    next: { zh: '先把员工调到别的部门。', en: 'Move its employees to another department first.' },
  },
  {
    test: /^email "(.*)" already registered as employee "(.*)"$/,
    text: (m) => ({ zh: `邮箱 ${m[1]} 已登记给员工 ${m[2]}`, en: `The address ${m[1]} is already registered to employee ${m[2]}` }),
  },
  { test: /^department name required$/, text: { zh: '请先填写部门名称', en: 'Enter the department’s name first' } },
  { test: /^employee email required$/, text: { zh: '请先填写员工的邮箱', en: 'Enter the employee’s e-mail address first' } },
  { test: /^departmentId required$/, text: { zh: '请先选择员工所在的部门', en: 'Choose the employee’s department first' } },
  {
    test: /^orgsync: (?:decode: |parent links form a cycle)/,
    text: { zh: '组织架构文件 orgsync.json 已损坏，读不进来', en: 'The org chart file orgsync.json is damaged and cannot be read' },
    next: { zh: '文件原样留在数据文件夹里；修好或移走它，再打开本页。', en: 'It is left as it was in the data folder; mend or move it, then open this page again.' },
  },
  {
    test: /^csv parse: (?:record on line \d+; )?parse error on line (\d+), column (\d+)/,
    text: (m) => ({ zh: `CSV 第 ${m[1]} 行第 ${m[2]} 列的写法有误，导入停在了这里`, en: `The CSV is malformed at line ${m[1]}, column ${m[2]}; the import stopped there` }),
    next: { zh: '前面的行已经导入；改正这一行后再导入其余的行。', en: 'The rows before it are in; correct that line and import the rest.' },
  },
  {
    test: /无法连接包仓库获取最新版本/,
    text: { zh: '连不上软件包仓库，查不到最新版本', en: 'The package registry could not be reached to look up the newest version' },
    next: checkNetwork,
  },
  {
    test: /更新说明暂时拿不到/,
    text: { zh: '更新说明暂时拿不到（不影响更新）', en: 'The release notes cannot be fetched right now (the update is not affected)' },
  },
  {
    test: /Failed to connect|Connection refused|Could not resolve host|Couldn't resolve|Timeout was reached|timed out|Network is unreachable|无法连接/,
    text: { zh: '连不上所需的网络服务', en: 'The service could not be reached' },
    next: checkNetwork,
  },
  {
    test: /HTTP 401|HTTP 403|invalid[ _]api[ _]key|unauthorized/i,
    text: { zh: '对方拒绝了密钥', en: 'The key was refused' },
    next: { zh: '请检查填写的密钥是否正确、是否已过期。', en: 'Check that the key is right and has not expired.' },
  },
]

const cjk = /[\u3400-\u9fff\uf900-\ufaff]/

// The text of an error without the machine prefix some back-end texts carry ("busy: ", "failed: ").
function stripKey(s: string): string {
  return s.replace(/^(?:[a-z]+(?:-[a-z]+)*): /, '')
}

function rawOf(err: unknown): string {
  if (err instanceof Error) return err.message
  if (typeof err === 'string') return err
  return String(err)
}

// One mapper for every back-end failure the pages show.
export function explainError(err: unknown, lang: ErrorLang): ExplainedError {
  const raw = rawOf(err).trim()
  for (const r of rules) {
    const m = raw.match(r.test)
    if (!m) continue
    const words = typeof r.text === 'function' ? r.text(m) : r.text
    return { text: words[lang], next: r.next?.[lang] ?? '', raw }
  }
  const plain = stripKey(raw)
  // A text already in the page's language is the back-end's word for the user: shown as it is.
  if (plain !== '' && cjk.test(plain) === (lang === 'zh')) return { text: plain, next: '', raw: plain === raw ? '' : raw }
  return {
    text: lang === 'zh' ? '操作没有成功' : 'That did not work',
    next: lang === 'zh' ? '详情里是程序的原话；问题反复出现时，可在“网络与诊断”页导出诊断报告。' : 'The details hold the program’s own words; if it keeps happening, export a report on the Network page.',
    raw,
  }
}
