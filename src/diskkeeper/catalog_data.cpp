// The catalogue as data: every place the disk keeper may measure or clean.
// Several records may share an id, one per system; the first that applies wins.
#include "diskkeeper/catalog.h"

namespace deck::diskkeeper {

namespace {

struct Text {
  const char* zh;
  const char* en;
};

const Text kTranscripts = {
    "每个项目的对话原文(.jsonl)。只清理超过设定天数的文件;项目记忆(memory)目录永不触碰。",
    "Per-project conversation logs (.jsonl). Only files older than the chosen age are cleaned; project memory folders are never touched."};
const Text kFileHistory = {
    "改文件前留下的快照,用于回退改动。很旧的快照一般不会再用到,但清掉后无法再回退那次改动。",
    "Snapshots taken before edits, used to rewind changes. Old ones are rarely needed, but cleaning them removes that rewind point."};
const Text kDebug = {"调试输出。只清理两天前的文件,不碰正在写的日志。",
                     "Debug output. Only files older than two days, so logs in use are left alone."};
const Text kNpm = {"下载过的包的缓存,删掉后下次安装会重新下载。",
                   "Cached package downloads; they are fetched again on the next install."};
const Text kPip = {"Python 包下载与构建缓存。", "Python package download and wheel cache."};
const Text kUv = {"uv 的包与解释器缓存,删掉后下次同步会重新下载。",
                  "uv package and interpreter cache; re-downloaded on the next sync."};
const Text kGoBuild = {"编译中间产物,删掉后下次构建会慢一些。", "Compiled build artifacts; the next build will be slower."};

struct Row {
  const char* id;
  const char* category;
  const char* tool;
  const char* safety;
  int perFileDays;  // -1: the location is cleaned whole
  std::vector<std::string> exts;
  std::vector<std::string> keep;
  const char* os;
  std::vector<std::string> paths;
  Text name;
  Text desc;
};

Location make(const Row& r) {
  Location l;
  l.ID = r.id;
  l.Category = r.category;
  l.Tool = r.tool;
  l.Name = r.name.zh;
  l.NameEn = r.name.en;
  l.Description = r.desc.zh;
  l.DescriptionEn = r.desc.en;
  l.Safety = r.safety;
  l.AgeRule.PerFile = r.perFileDays >= 0;
  l.AgeRule.MinAgeDays = r.perFileDays >= 0 ? r.perFileDays : 0;
  l.AgeRule.Exts = r.exts;
  l.AgeRule.Keep = r.keep;
  l.OS = r.os;
  l.Paths = r.paths;
  return l;
}

std::vector<Location> build(const std::vector<Row>& rows) {
  std::vector<Location> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(make(r));
  return out;
}

constexpr int kWhole = -1;
const std::vector<std::string> kNone;
const std::vector<std::string> kLogExts = {".log", ".1", ".2", ".3"};

}  // namespace

const std::vector<Location>& Catalog() {
  static const std::vector<Location> list = build({
      {"quarn-projects", "transcripts", "quarn", "safe", 90, {".jsonl"}, {"memory"}, "",
       {"$QUARN_CONFIG_DIR/projects", "~/.quarn/projects"}, {"Quarn 会话记录", "Quarn transcripts"}, kTranscripts},
      {"quarn-file-history", "transcripts", "quarn", "review", 90, kNone, kNone, "",
       {"$QUARN_CONFIG_DIR/file-history", "~/.quarn/file-history"}, {"Quarn 编辑快照", "Quarn edit snapshots"}, kFileHistory},
      {"claude-projects", "transcripts", "claude", "safe", 90, {".jsonl"}, {"memory"}, "",
       {"$CLAUDE_CONFIG_DIR/projects", "~/.claude/projects"},
       {"Claude Code 会话记录(兼容)", "Claude Code transcripts (legacy)"}, kTranscripts},
      {"claude-file-history", "transcripts", "claude", "review", 90, kNone, kNone, "",
       {"$CLAUDE_CONFIG_DIR/file-history", "~/.claude/file-history"},
       {"Claude Code 编辑快照(兼容)", "Claude Code edit snapshots (legacy)"}, kFileHistory},
      {"codex-sessions", "transcripts", "codex", "safe", 90, {".jsonl"}, kNone, "",
       {"$CODEX_HOME/sessions", "~/.codex/sessions"}, {"Codex 会话记录", "Codex sessions"},
       {"按日期归档的对话原文(.jsonl)。只清理超过设定天数的文件。",
        "Conversation logs filed by date (.jsonl). Only files older than the chosen age are cleaned."}},
      {"codex-archived", "transcripts", "codex", "safe", 90, {".jsonl"}, kNone, "",
       {"$CODEX_HOME/archived_sessions", "~/.codex/archived_sessions"}, {"Codex 已归档会话", "Codex archived sessions"},
       {"手动归档过的会话原文。只清理超过设定天数的文件。",
        "Sessions you archived. Only files older than the chosen age are cleaned."}},
      {"gemini-tmp", "transcripts", "gemini", "safe", 90, {".json", ".jsonl"}, kNone, "", {"~/.gemini/tmp"},
       {"Gemini CLI 会话与检查点", "Gemini CLI chats & checkpoints"},
       {"按项目存放的对话与检查点。只清理超过设定天数的 .json / .jsonl 文件。",
        "Per-project chats and checkpoints. Only .json / .jsonl files older than the chosen age are cleaned."}},
      {"gemini-sessions", "transcripts", "gemini", "safe", 90, {".json", ".jsonl"}, kNone, "", {"~/.gemini/sessions"},
       {"Gemini CLI 会话记录", "Gemini CLI sessions"},
       {"会话原文。只清理超过设定天数的 .json / .jsonl 文件。",
        "Session logs. Only .json / .jsonl files older than the chosen age are cleaned."}},
      {"quarn-debug", "logs", "quarn", "safe", 2, kNone, kNone, "", {"$QUARN_CONFIG_DIR/debug", "~/.quarn/debug"},
       {"Quarn 调试日志", "Quarn debug logs"}, kDebug},
      {"claude-debug", "logs", "claude", "safe", 2, kNone, kNone, "", {"$CLAUDE_CONFIG_DIR/debug", "~/.claude/debug"},
       {"Claude Code 调试日志(兼容)", "Claude Code debug logs (legacy)"}, kDebug},
      {"codex-log", "logs", "codex", "safe", 2, kNone, kNone, "", {"$CODEX_HOME/log", "~/.codex/log"},
       {"Codex 日志", "Codex logs"}, {"运行日志。只清理两天前的文件。", "Runtime logs. Only files older than two days."}},
      {"ollama-logs", "logs", "ollama", "safe", 2, {".log"}, kNone, "windows", {"%LOCALAPPDATA%/Ollama"},
       {"Ollama 日志", "Ollama logs"},
       {"服务与托盘程序的 .log 文件。只清理两天前的,其他文件不动。",
        "Server and tray .log files older than two days; nothing else is touched."}},
      {"npm-cache", "caches", "npm", "safe", kWhole, kNone, kNone, "windows",
       {"$npm_config_cache", "%LOCALAPPDATA%/npm-cache"}, {"npm 缓存", "npm cache"}, kNpm},
      {"npm-cache", "caches", "npm", "safe", kWhole, kNone, kNone, "unix", {"$npm_config_cache", "~/.npm/_cacache"},
       {"npm 缓存", "npm cache"}, kNpm},
      {"bun-cache", "caches", "bun", "safe", kWhole, kNone, kNone, "",
       {"$BUN_INSTALL_CACHE_DIR", "~/.bun/install/cache"}, {"Bun 安装缓存", "Bun install cache"},
       {"Bun 的全局包缓存,删掉后下次安装会重新下载。", "Bun's global package cache; re-downloaded on the next install."}},
      {"pip-cache", "caches", "pip", "safe", kWhole, kNone, kNone, "windows",
       {"$PIP_CACHE_DIR", "%LOCALAPPDATA%/pip/Cache"}, {"pip 缓存", "pip cache"}, kPip},
      {"pip-cache", "caches", "pip", "safe", kWhole, kNone, kNone, "linux",
       {"$PIP_CACHE_DIR", "$XDG_CACHE_HOME/pip", "~/.cache/pip"}, {"pip 缓存", "pip cache"}, kPip},
      {"pip-cache", "caches", "pip", "safe", kWhole, kNone, kNone, "darwin",
       {"$PIP_CACHE_DIR", "~/Library/Caches/pip"}, {"pip 缓存", "pip cache"}, kPip},
      {"uv-cache", "caches", "uv", "safe", kWhole, kNone, kNone, "windows", {"$UV_CACHE_DIR", "%LOCALAPPDATA%/uv/cache"},
       {"uv 缓存", "uv cache"}, kUv},
      {"uv-cache", "caches", "uv", "safe", kWhole, kNone, kNone, "unix",
       {"$UV_CACHE_DIR", "$XDG_CACHE_HOME/uv", "~/.cache/uv"}, {"uv 缓存", "uv cache"}, kUv},
      {"go-build", "caches", "go", "safe", kWhole, kNone, kNone, "windows", {"$GOCACHE", "%LOCALAPPDATA%/go-build"},
       {"Go 构建缓存", "Go build cache"}, kGoBuild},
      {"go-build", "caches", "go", "safe", kWhole, kNone, kNone, "linux",
       {"$GOCACHE", "$XDG_CACHE_HOME/go-build", "~/.cache/go-build"}, {"Go 构建缓存", "Go build cache"}, kGoBuild},
      {"go-build", "caches", "go", "safe", kWhole, kNone, kNone, "darwin", {"$GOCACHE", "~/Library/Caches/go-build"},
       {"Go 构建缓存", "Go build cache"}, kGoBuild},
      {"go-mod", "caches", "go", "review", kWhole, kNone, kNone, "", {"$GOMODCACHE", "$GOPATH/pkg/mod", "~/go/pkg/mod"},
       {"Go 模块缓存", "Go module cache"},
       {"下载过的依赖源码(只读文件)。也可以用 go clean -modcache 清理;删掉后下次构建会重新下载。",
        "Downloaded dependency sources (read-only files). `go clean -modcache` also works; they are re-downloaded on "
        "the next build."}},
      {"huggingface-hub", "models", "huggingface", "large", kWhole, kNone, kNone, "",
       {"$HF_HUB_CACHE", "$HF_HOME/hub", "~/.cache/huggingface/hub"}, {"Hugging Face 模型缓存", "Hugging Face model cache"},
       {"下载过的模型与数据集。重新下载可能很慢,登录令牌不在这里、不会被清掉。",
        "Downloaded models and datasets. Re-downloading can be slow; your login token lives elsewhere and is not touched."}},
      {"ollama-models", "models", "ollama", "large", kWhole, kNone, kNone, "", {"$OLLAMA_MODELS", "~/.ollama/models"},
       {"Ollama 模型", "Ollama models"},
       {"本地模型文件。建议用 Ollama 自带的删除命令按模型删除;整目录移走会让全部模型失效。",
        "Local model files. Prefer Ollama's own remove command per model; moving the folder removes every model."}},
      {"lmstudio-models", "models", "lmstudio", "large", kWhole, kNone, kNone, "", {"~/.lmstudio/models"},
       {"LM Studio 模型", "LM Studio models"},
       {"本地模型文件。建议在 LM Studio 的「我的模型」里按模型删除。",
        "Local model files. Prefer deleting per model in LM Studio's My Models."}},
      {"lmstudio-models-legacy", "models", "lmstudio", "large", kWhole, kNone, kNone, "", {"~/.cache/lm-studio/models"},
       {"LM Studio 模型(旧位置)", "LM Studio models (old location)"},
       {"旧版本使用的模型目录。如果新版本已经迁移过,这里可能是重复的一份。",
        "Model folder used by older versions; may be a leftover copy after migration."}},
      {"deck-logs", "deck", "deck", "safe", 7, kNone, kNone, "", {"{deck}/logs"}, {"Deck 日志", "Deck logs"},
       {"Deck 的运行日志。只清理 7 天前的文件,排查问题时最近的日志还在。",
        "Deck's runtime logs. Only files older than 7 days, so recent logs stay for troubleshooting."}},
      {"deck-captures", "deck", "deck", "safe", kWhole, kNone, kNone, "", {"{deck}/captures"},
       {"Deck 截图", "Deck screenshots"},
       {"发给助手的截图原图(Deck 最多保留 50 张)。", "Screenshots sent to the assistant (Deck keeps at most 50)."}},
      {"deck-handoff", "deck", "deck", "safe", kWhole, kNone, kNone, "", {"{deck}/handoff"},
       {"Deck 接力简报", "Deck handoff briefs"},
       {"跨工具接力时生成的简报,接力完成后不再需要。",
        "Briefs generated for cross-tool handoff; not needed once the handoff is done."}},
      {"deck-dumps", "deck", "deck", "safe", kWhole, kNone, kNone, "", {"{deck}/dumps"},
       {"Deck 诊断转储", "Deck diagnostic dumps"},
       {"导出过的诊断包,已发给支持或不再需要时可以清理。",
        "Exported diagnostic bundles; safe to clean once shared or no longer needed."}},
      {"deck-model-catalog", "deck", "deck", "safe", kWhole, kNone, kNone, "", {"{deck}/model-catalog.json"},
       {"Deck 模型目录缓存", "Deck model catalog cache"},
       {"从网关拉取的模型列表缓存,下次打开会自动重新获取。", "Cached model list from the gateway; fetched again automatically."}},
      {"deck-distill-pending", "deck", "deck", "review", kWhole, kNone, kNone, "", {"{deck}/distill-pending"},
       {"Deck 待确认沉淀", "Deck pending distill candidates"},
       {"夜间沉淀出的候选,还没确认。清掉等于放弃这些候选。",
        "Distill candidates you have not reviewed yet. Cleaning discards them."}},
      {"deck-rollback", "deck", "deck", "review", kWhole, kNone, kNone, "", {"{config}/kavra-deck/rollback"},
       {"Deck 系统环境回滚点", "Deck system-environment rollback points"},
       {"修改系统环境前留下的备份,用于一键撤销。清掉后那些改动就不能再一键撤销。",
        "Backups taken before system-environment changes; cleaning them removes one-click undo for those changes."}},
      {"deck-backups", "deck", "deck", "review", kWhole, kNone, kNone, "", {"{deck}/backups"},
       {"Deck 配置备份", "Deck config backups"},
       {"写入工具配置前留下的原配置备份。清掉后无法再还原到那些版本。",
        "Original configs saved before Deck wrote tool settings; cleaning them removes those restore points."}},
      {"deck-upgrade-backups", "deck", "deck", "review", kWhole, kNone, kNone, "", {"{deck}/upgrade-backups"},
       {"Deck 升级备份", "Deck upgrade backups"},
       {"工具升级前留下的备份,用于升级失败时回退。", "Backups taken before tool upgrades, used to roll back a failed upgrade."}},
      {"deck-snapshots", "deck", "deck", "review", kWhole, kNone, kNone, "", {"{deck}/snapshots"},
       {"Deck 配置快照", "Deck config snapshots"}, {"手动或自动保存的配置快照。", "Config snapshots saved manually or automatically."}},
      {"deck-exports", "deck", "deck", "review", kWhole, kNone, kNone, "", {"{deck}/conversation-exports"},
       {"Deck 会话导出", "Deck conversation exports"}, {"你导出过的会话文件。", "Conversation files you exported."}},
  });
  return list;
}

const std::vector<Location>& DownloadEngineCatalog() {
  static const std::vector<Location> list = build({
      {"deck-download-engine", "deck", "deck", "safe", kWhole, kNone, kNone, "windows",
       {"%LOCALAPPDATA%/kavra-deck/download-engine/bin"}, {"下载引擎旧版本", "Old download-engine versions"},
       {"升级后残留的旧版本下载引擎程序(每版约 60 MB)。当前在用的这一版不会被动,清掉后需要时 Deck 会自动重新解压。",
        "Leftover download-engine programs from earlier versions (about 60 MB each). The version in use is never "
        "touched; Deck unpacks it again automatically if needed."}},
      {"deck-download-engine-logs", "logs", "deck", "safe", 7, kLogExts, kNone, "windows",
       {"{deck}/download-engine/logs"}, {"下载引擎管理日志", "Download engine manager logs"},
       {"Deck 记录的下载引擎启停与异常日志。只清理 7 天前的文件,最近的留着方便排查。",
        "Deck's own log of download-engine starts, stops and errors. Only files older than 7 days; recent ones stay "
        "for troubleshooting."}},
      {"deck-download-engine-agent-logs", "logs", "deck", "safe", 7, kLogExts, kNone, "windows",
       {"{deck}/download-engine/agent/logs"}, {"下载引擎运行日志", "Download engine agent logs"},
       {"下载引擎主程序按天写的运行日志。只清理 7 天前的 .log 文件。",
        "Daily runtime logs of the download engine. Only .log files older than 7 days."}},
      {"deck-download-engine-daemon-logs", "logs", "deck", "safe", 7, kLogExts, kNone, "windows",
       {"{deck}/download-engine/engine/logs"}, {"下载引擎后台日志", "Download engine daemon logs"},
       {"下载引擎后台组件按天写的日志。只清理 7 天前的 .log 文件。",
        "Daily logs of the download engine's background component. Only .log files older than 7 days."}},
  });
  return list;
}

}  // namespace deck::diskkeeper
