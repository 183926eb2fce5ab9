#include "localmodel/localmodel.h"

#include <algorithm>
#include <cctype>
#include <thread>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/time.h"

namespace deck::localmodel {

namespace {

using Json = nlohmann::ordered_json;
using std::chrono::milliseconds;

// Answers are small lists; anything bigger is not a model server.
constexpr size_t kMaxAnswer = size_t{8} << 20;

std::string endpointFrom(std::string_view given, std::string_view env_name, std::string_view fixed) {
  std::string url(given);
  if (url.empty()) url = std::string(TrimSpace(Getenv(env_name).value_or("")));
  if (url.empty()) url = std::string(fixed);
  while (url.size() > 1 && url.back() == '/') url.pop_back();
  return url;
}

struct Prober {
  platform::http::Client client;
  milliseconds perRequest;

  Result<Json> getJSON(const Context& ctx, const std::string& url) const {
    platform::http::ClientRequest req;
    req.url = url;
    req.cancel = ctx.token();
    req.timeout = perRequest;
    req.connect_timeout = perRequest;
    if (auto left = ctx.Remaining()) req.timeout = std::max(std::min(req.timeout, *left), milliseconds(1));
    auto resp = client.Do(req);
    if (!resp) return Fail(resp.error());
    if ((*resp)->status < 200 || (*resp)->status > 299) {
      (*resp)->Close();
      return Fail(Errorf("unexpected status %d", (*resp)->status));
    }
    auto body = (*resp)->ReadAll(kMaxAnswer);
    (*resp)->Close();
    if (!body) return Fail(body.error());
    Json doc = Json::parse(*body, nullptr, false);
    if (doc.is_discarded()) return Fail(Errorf("decode %s: invalid JSON", url));
    return doc;
  }
};

std::string jsonString(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

int64_t jsonInt(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
  return 0;
}

const Json* jsonList(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_array() ? &*it : nullptr;
}

Runtime probeOllama(const Context& ctx, const Prober& p, const std::string& endpoint) {
  Runtime rt{.kind = "ollama", .endpoint = endpoint};
  auto version = p.getJSON(ctx, endpoint + "/api/version");
  if (!version) {
    if (!isConnRefused(version.error())) rt.probeError = version.error().message();
    return rt;
  }
  rt.running = true;
  rt.version = jsonString(*version, "version");
  if (auto mm = parseSemverMajorMinor(rt.version)) {
    rt.anthropicCompatible = mm->first > 0 || (mm->first == 0 && mm->second >= 14);
  } else {
    rt.versionUnknown = true;
  }
  auto tags = p.getJSON(ctx, endpoint + "/api/tags");
  if (!tags) {
    rt.probeError = tags.error().message();
    return rt;
  }
  if (const Json* list = jsonList(*tags, "models")) {
    for (const auto& m : *list) {
      rt.models.push_back({jsonString(m, "name"), jsonInt(m, "size"), jsonString(m, "modified_at")});
    }
  }
  return rt;
}

// Every failure is silent: LM Studio simply counts as not running.
Runtime probeLMStudio(const Context& ctx, const Prober& p, const std::string& endpoint) {
  Runtime rt{.kind = "lmstudio", .endpoint = endpoint};
  auto models = p.getJSON(ctx, endpoint + "/v1/models");
  if (!models) return rt;
  rt.running = true;
  if (const Json* list = jsonList(*models, "data")) {
    for (const auto& m : *list) rt.models.push_back({jsonString(m, "id")});
  }
  return rt;
}

// --- import steps ---------------------------------------------------------------------

constexpr std::string_view kNoteNotGguf =
    "这个文件看起来不是 GGUF；Ollama 直接导入 GGUF，其他格式（如 safetensors）请先查 Ollama 文档。";
constexpr std::string_view kNoteImportMoves =
    "lms import 可能会把文件移进 LM Studio 的模型目录；想保留原文件可加 --copy（以 lms import --help 为准）。";
constexpr std::string_view kNoteManual =
    "也可以在 LM Studio 的「我的模型」里打开模型目录，把文件放进 发布者/模型名/ 子文件夹。";

std::string_view noteText(std::string_view id, bool en = false) {
  if (en) {
    if (id == "ollamaNotGguf") {
      return "This file does not look like GGUF; Ollama imports GGUF directly, for other formats (such as "
             "safetensors) see the Ollama documentation first.";
    }
    if (id == "lmsImportMoves") {
      return "lms import may move the file into LM Studio's model folder; add --copy to keep the original (see lms "
             "import --help).";
    }
    if (id == "lmsManual") {
      return "You can also open the model folder under My Models in LM Studio and put the file into a "
             "publisher/model-name/ subfolder.";
    }
    return "";
  }
  if (id == "ollamaNotGguf") return kNoteNotGguf;
  if (id == "lmsImportMoves") return kNoteImportMoves;
  if (id == "lmsManual") return kNoteManual;
  return "";
}

std::string_view lastElement(std::string_view path) {
  auto cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// From the last dot of the last path element; "" without one.
std::string_view extension(std::string_view path) {
  std::string_view base = lastElement(path);
  auto dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : base.substr(dot);
}

bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 32 || u == 127;
  });
}

std::string_view trimModelName(std::string_view s) {
  auto junk = [](char c) { return c == '-' || c == '.' || c == '_'; };
  while (!s.empty() && junk(s.front())) s.remove_prefix(1);
  while (!s.empty() && junk(s.back())) s.remove_suffix(1);
  return s;
}

std::string modelfileArgument(std::string_view path) {
  if (path.find('"') != std::string_view::npos) return std::string(kPathPlaceholder);
  std::string arg = ReplaceAll(path, "\\", "/");
  if (arg.find_first_of(" \t") != std::string::npos) arg = "\"" + arg + "\"";
  return arg;
}

std::vector<ImportStep> ollamaSteps(std::string_view path, bool placeholder) {
  std::vector<ImportStep> out;
  if (!placeholder && ToLowerASCII(extension(path)) != ".gguf") out.push_back({"ollamaNotGguf", "note"});
  out.push_back({"ollamaModelfile", "file", "Modelfile", "FROM " + modelfileArgument(path)});
  const std::string shell = windowsStyle(path) ? "powershell" : "sh";
  const std::string name = placeholder ? std::string(kFallbackModelName) : modelNameFor(path);
  out.push_back({"ollamaCreate", "command", shell, "ollama create " + name + " -f Modelfile"});
  out.push_back({"ollamaRun", "command", shell, "ollama run " + name});
  return out;
}

std::vector<ImportStep> lmStudioSteps(std::string_view path) {
  auto [shell, quoted] = quoteForShell(path);
  return {{"lmsImport", "command", shell, "lms import " + quoted},
          {"lmsImportMoves", "note"},
          {"lmsManual", "note"}};
}

}  // namespace

void to_json(Json& j, const Model& m) {
  j = Json::object();
  j["name"] = m.name;
  if (m.sizeByte != 0) j["sizeByte"] = m.sizeByte;
  if (!m.modified.empty()) j["modified"] = m.modified;
}

void to_json(Json& j, const Runtime& r) {
  j = Json::object();
  j["kind"] = r.kind;
  j["running"] = r.running;
  if (!r.version.empty()) j["version"] = r.version;
  j["endpoint"] = r.endpoint;
  j["anthropicCompatible"] = r.anthropicCompatible;
  if (r.versionUnknown) j["versionUnknown"] = true;
  if (!r.models.empty()) j["models"] = r.models;
  if (!r.probeError.empty()) j["probeError"] = r.probeError;
}

void to_json(Json& j, const Report& r) {
  j = Json::object();
  j["generatedAt"] = r.generatedAt;
  j["ollama"] = r.ollama;
  j["lmStudio"] = r.lmStudio;
}

void to_json(Json& j, const RelayHint& h) {
  j = Json{{"name", h.name}, {"baseUrl", h.baseUrl}, {"exclusive", h.exclusive}, {"reason", h.reason}};
}

void to_json(Json& j, const ImportStep& s) {
  j = Json::object();
  j["id"] = s.id;
  j["kind"] = s.kind;
  if (!s.target.empty()) j["target"] = s.target;
  if (!s.text.empty()) j["text"] = s.text;
}

bool isConnRefused(const Error& err) {
  if (err.Is(platform::http::ErrConnRefused)) return true;
  const std::string text = ToLowerASCII(err.message());
  return Contains(text, "connection refused") || Contains(text, "connectex") || Contains(text, "actively refused");
}

std::optional<std::pair<int, int>> parseSemverMajorMinor(std::string_view version) {
  std::string_view v = TrimSpace(version);
  if (v.starts_with('v')) v.remove_prefix(1);
  if (auto cut = v.find_first_of("-+"); cut != std::string_view::npos) v = v.substr(0, cut);
  auto number = [](std::string_view part) -> std::optional<int> {
    if (part.empty() || part.size() > 9) return std::nullopt;
    int n = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    return n;
  };
  auto dot = v.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view rest = v.substr(dot + 1);
  auto major = number(v.substr(0, dot));
  auto minor = number(rest.substr(0, rest.find('.')));
  if (!major || !minor) return std::nullopt;
  return std::pair{*major, *minor};
}

Report Detect(const Context& ctx_in, const DetectOptions& opts) {
  const Context ctx = ctx_in.WithTimeout(opts.overall);
  Report report;
  report.generatedAt = FormatRFC3339Nano(Now());
  const std::string ollama = endpointFrom(opts.ollamaURL, "KAVRA_OLLAMA_URL", kOllamaEndpoint);
  const std::string lmstudio = endpointFrom(opts.lmStudioURL, "KAVRA_LMSTUDIO_URL", kLMStudioEndpoint);
  // Each probe gets its own client so detections never share a limit.
  auto prober = [&] {
    return Prober{opts.transport ? platform::http::Client(opts.transport) : platform::http::Client(), opts.perRequest};
  };
  {
    std::jthread a([&] { report.ollama = probeOllama(ctx, prober(), ollama); });
    std::jthread b([&] { report.lmStudio = probeLMStudio(ctx, prober(), lmstudio); });
  }
  return report;
}

std::vector<RelayHint> AutoMountHints(const Report& report) {
  std::vector<RelayHint> out;
  for (const Runtime* rt : {&report.ollama, &report.lmStudio}) {
    if (!rt->running || rt->endpoint.empty()) continue;
    std::string kind(TrimSpace(rt->kind));
    if (kind.empty()) kind = "local";
    out.push_back({"local-" + ToLower(kind), rt->endpoint, true, Sprintf("detected %s at %s", kind, rt->endpoint)});
  }
  return out;
}

bool windowsStyle(std::string_view path) {
  if (path.find('\\') != std::string_view::npos) return true;
  return path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]));
}

std::pair<std::string, std::string> quoteForShell(std::string_view path) {
  if (windowsStyle(path)) {
    std::string out = "'";
    for (size_t i = 0; i < path.size(); ++i) {
      // U+2018..U+201B are E2 80 98..9B; PowerShell treats them as quotes too.
      if (path[i] == '\'') {
        out += "''";
      } else if (i + 2 < path.size() && path.substr(i, 2) == "\xE2\x80" &&
                 static_cast<unsigned char>(path[i + 2]) >= 0x98 && static_cast<unsigned char>(path[i + 2]) <= 0x9B) {
        std::string q(path.substr(i, 3));
        out += q + q;
        i += 2;
      } else {
        out += path[i];
      }
    }
    return {"powershell", out + "'"};
  }
  return {"sh", "'" + ReplaceAll(path, "'", "'\\''") + "'"};
}

std::string modelNameFor(std::string_view path) {
  if (path == kPathPlaceholder) return std::string(kFallbackModelName);
  std::string_view base = lastElement(path);
  if (auto dot = base.rfind('.'); dot != std::string_view::npos) base = base.substr(0, dot);
  const std::string lowered = ToLower(base);
  std::string safe;
  bool inRun = false;
  for (char c : lowered) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (ok) {
      safe += c;
      inRun = false;
    } else if (!inRun) {
      safe += '-';
      inRun = true;
    }
  }
  std::string name(trimModelName(safe));
  if (name.size() > 60) name = std::string(trimModelName(std::string_view(name).substr(0, 60)));
  return name.empty() ? std::string(kFallbackModelName) : name;
}

std::vector<ImportStep> ImportSteps(std::string_view engine, std::string_view path_in) {
  std::string_view path = TrimSpace(path_in);
  const bool placeholder = path.empty() || hasControl(path);
  if (placeholder) path = kPathPlaceholder;
  if (engine == "ollama") return ollamaSteps(path, placeholder);
  if (engine == "lmstudio") return lmStudioSteps(path);
  auto out = ollamaSteps(path, placeholder);
  for (auto& s : lmStudioSteps(path)) out.push_back(std::move(s));
  return out;
}

std::string ImportHint(std::string_view engine, std::string_view path, std::string_view lang) {
  const bool en = lang == "en";
  std::string out;
  std::string group;
  for (const auto& step : ImportSteps(engine, path)) {
    std::string g = HasPrefix(step.id, "ollama") ? "Ollama" : HasPrefix(step.id, "lms") ? "LM Studio" : "";
    if (g != group) {
      if (!out.empty()) out += "\n";
      out += "## " + g + "\n";
      group = g;
    }
    const std::string shell = step.target == "powershell" ? "PowerShell" : en ? "a terminal" : "终端";
    if (step.kind == "file") {
      out += (en ? "# Create the text file " + step.target + " with this content:\n"
                 : "# 新建文本文件 " + step.target + "，内容如下：\n") +
             step.text + "\n";
    } else if (step.kind == "command") {
      out += (en ? "# Run in " + shell + ":\n" : "# 在 " + shell + " 中运行：\n") + step.text + "\n";
    } else if (step.kind == "note") {
      out += "# " + std::string(noteText(step.id, en)) + "\n";
    }
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  if (en) out = ReplaceAll(out, kPathPlaceholder, "<model file path>");
  return out + "\n";
}

}  // namespace deck::localmodel
