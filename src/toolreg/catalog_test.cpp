/*
 * Pins the contents of the compiled tool catalogue and the results of the calls that read it. A
 * nine-column text table is matched against the records by position, and later tests hold totals,
 * id sets, install commands and identity patterns as literal expectations. Records arrive through
 * Catalog() as an ordered list or through Lookup() for one id, and both give copies, so an edit in
 * one test cannot reach another. Changing a record on purpose usually means changing its row, the
 * totals and the id sets here together.
 */
#include "toolreg/catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <map>
#include <set>

#include "base/strings.h"

namespace deck::toolreg {
namespace {

// The columns that tell the rows apart, kept here apart from the compiled
// table so every record is checked row by row against a second copy.
// id | name | category | tier | install kind | win | binaries | protocol | status
constexpr std::string_view kRows = R"(
quarn | Quarn | vendor-official | core | script | native | quarn | anthropic | active
claude | Claude Code | vendor-official | core | script | native | claude | anthropic | active
codex | Codex CLI | vendor-official | core | npm | native | codex | openai-responses | active
gemini | Gemini CLI | vendor-official | core | npm | native | gemini | gemini | active
picoclaw | PicoClaw | open-source | core | binary | native | picoclaw, pclaw | custom | dormant
nullclaw | NullClaw | open-source | core | binary | native | nullclaw, nclaw | custom | dormant
zeroclaw | ZeroClaw | open-source | core | binary | native | zeroclaw | custom | active
openclaw | OpenClaw | open-source | core | npm | native | openclaw | custom | active
antigravity | Antigravity CLI | vendor-official | compat | script | native | agy | none | active
grok-build | Grok Build | vendor-official | compat | script | native | grok | custom | active
qwen-code | Qwen Code | vendor-official | compat | npm | native | qwen | openai-chat | active
qoder | Qoder CLI | vendor-official | compat | script | native | qoder, qodercli | custom | active
qoder-cn | Qoder CN CLI | vendor-official | compat | script | native | qoderclicn | custom | active
kimi-code | Kimi Code CLI | vendor-official | compat | script | native | kimi | anthropic | active
mistral-vibe | Mistral Vibe | vendor-official | compat | uv | native | vibe | custom | active
deepseek-harness | DeepSeek Harness | vendor-official | guided | npm | native | dsh | custom | preview
minimax-code | MiniMax Code | vendor-official | compat | script | native | mcode | custom | active
codebuddy | CodeBuddy Code | vendor-official | compat | npm | native | codebuddy, cbc | anthropic | active
zulu | Zulu CLI(文心快码) | vendor-official | compat | npm | native | zulu | none | active
trae-agent | Trae Agent | vendor-official | guided | binary | unknown | trae-cli | custom | active
groq-code | Groq Code CLI | vendor-official | compat | npm | native | groq | none | active
copilot-cli | GitHub Copilot CLI | commercial | compat | npm | native | copilot | openai-chat | active
cursor-cli | Cursor CLI | commercial | compat | script | native | agent, cursor-agent | none | active
kiro-cli | Kiro CLI | commercial | guided | script | unknown | kiro-cli | none | preview
factory-droid | Factory Droid | commercial | compat | script | native | droid | custom | active
amp | Amp CLI | commercial | compat | npm | native | amp | custom | active
auggie | Auggie CLI | commercial | compat | npm | native | auggie | none | active
devin-cli | Devin CLI | commercial | compat | script | native | devin | none | active
junie | Junie CLI | commercial | compat | script | native | junie | custom | active
warp-agent | Warp Agent CLI | commercial | compat | script | native | warp | custom | active
rovo-dev | Rovo Dev CLI | commercial | compat | brew | native | acli | none | active
jules | Jules Tools | commercial | compat | npm | native | jules | none | active
codearts | CodeArts Agent CLI | commercial | compat | script | native | codearts | custom | active
ona | Ona CLI | commercial | compat | binary | native | ona | none | active
cursor | Cursor | commercial | guided | binary | native | cursor | custom | active
windsurf | Devin Desktop(原 Windsurf) | commercial | guided | binary | native | windsurf | custom | active
trae | Trae | commercial | guided | binary | native | trae | custom | active
opencode | OpenCode | open-source | compat | npm | native | opencode | custom | active
crush | Crush | open-source | compat | winget | native | crush | custom | active
cline | Cline CLI | open-source | compat | npm | native | cline | custom | active
kilo | Kilo CLI | open-source | compat | npm | native | kilo | custom | active
goose | Goose | open-source | compat | script | native | goose | openai-chat | active
aider | Aider | open-source | compat | script | native | aider | openai-chat | dormant
openhands | OpenHands CLI | open-source | compat | uv | native | openhands | openai-chat | active
pi | Pi | open-source | compat | npm | native | pi | custom | active
hermes | Hermes Agent | open-source | compat | script | native | hermes | custom | active
nanobot | nanobot | open-source | compat | script | native | nanobot | custom | active
omp | oh-my-pi | open-source | compat | script | native | omp | custom | active
reasonix | Reasonix | open-source | compat | npm | native | reasonix | custom | active
jcode | jcode | open-source | compat | script | native | jcode | custom | active
forgecode | ForgeCode | open-source | compat | npm | native | forge | openai-chat | active
codebuff | Codebuff | open-source | compat | npm | native | codebuff | none | active
nanocoder | Nanocoder | open-source | compat | npm | native | nanocoder | custom | active
octofriend | Octofriend | open-source | compat | npm | native | octofriend, octo | custom | active
mini-swe-agent | mini-swe-agent | open-source | compat | pip | native | mini | custom | active
deepagents-code | deepagents-code | open-source | guided | uv | unknown | dcode | custom | active
plandex | Plandex | open-source | guided | binary | wsl-only | plandex | custom | dormant
continue-cli | Continue CLI | open-source | compat | npm | native | cn | custom | eol
roo-cli | Roo Code CLI | open-source | guided | script | unknown | roo | custom | preview
iflow | iFlow CLI | open-source | guided | npm | native | iflow | none | eol
ollama | Ollama | local-runtime | compat | script | native | ollama | none | active
lm-studio | LM Studio(lms) | local-runtime | compat | bundled | native | lms | none | active
llama-cpp | llama.cpp | local-runtime | compat | winget | native | llama-server, llama-cli | none | active
vllm | vLLM | local-runtime | compat | pip | wsl-only | vllm | none | active
sglang | SGLang | local-runtime | compat | uv | wsl-only | sglang | none | active
jan | Jan | local-runtime | guided | bundled | native | jan | none | active
localai | LocalAI | local-runtime | guided | binary | unknown | local-ai | none | active
docker-model-runner | Docker Model Runner | local-runtime | compat | winget | native | dmr | none | active
mlx-lm | mlx-lm | local-runtime | compat | pip | none | mlx_lm.server | none | active
koboldcpp | KoboldCpp | local-runtime | compat | binary | native | koboldcpp | none | active
llamafile | llamafile | local-runtime | compat | winget | native | llamafile | none | active
litellm | LiteLLM Proxy | local-runtime | compat | uv | native | litellm | none | active
)";

// Returns an owning string rather than a view, so the text can be stored in a vector after the
// split cell it came from is gone.
std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// Compares by position, so the order of the records is checked as well as their values. A record
// inserted in the middle shifts the later rows and makes them fail too.
TEST(Catalog, RowsMatchTheReferenceColumns) {
  const auto tools = Catalog();
  std::vector<std::string> lines;
  // The raw literal opens and closes with a newline. Trimming it before the split keeps empty
  // pieces from being counted as rows.
  for (const auto& line : Split(TrimSpace(kRows), "\n")) lines.push_back(line);
  // These two checks are assertions, not expectations, because the loop indexes both lists with
  // the same i. Unequal lengths must end the test before tools[i] can run past the end.
  ASSERT_EQ(tools.size(), 72u);
  ASSERT_EQ(lines.size(), tools.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto cols = Split(lines[i], "|");
    // Stops before cols[8] is read from a short row. A stray bar inside a cell would also give the
    // wrong count, and the message prints the offending line.
    ASSERT_EQ(cols.size(), 9u) << lines[i];
    const Tool& t = tools[i];
    SCOPED_TRACE(t.id);
    EXPECT_EQ(t.id, Trimmed(cols[0]));
    EXPECT_EQ(t.name, Trimmed(cols[1]));
    EXPECT_EQ(t.category, Trimmed(cols[2]));
    EXPECT_EQ(t.tier, Trimmed(cols[3]));
    EXPECT_EQ(t.install.kind, Trimmed(cols[4]));
    EXPECT_EQ(t.win, Trimmed(cols[5]));
    std::vector<std::string> bins;
    // The cell is a comma list, so "picoclaw, pclaw" becomes {"picoclaw", "pclaw"}. Vectors are
    // compared, which means the order of the binaries matters as well as the names.
    for (const auto& b : Split(cols[6], ",")) bins.push_back(Trimmed(b));
    EXPECT_EQ(t.binaries, bins);
    EXPECT_EQ(t.connect.protocol, Trimmed(cols[7]));
    EXPECT_EQ(t.status, Trimmed(cols[8]));
  }
}

// Tallies six columns and three predicates in one pass. Every column's expected counts add up to
// the 72 records, for example 8 + 52 + 12 for the tiers, so moving a record from one value to
// another changes two numbers.
TEST(Catalog, CountsPerColumn) {
  std::map<std::string, std::map<std::string, int>> counts;
  int wizard = 0, retired = 0, identity = 0;
  std::set<std::string> ids;
  for (const auto& t : Catalog()) {
    counts["tier"][t.tier]++;
    counts["category"][t.category]++;
    counts["kind"][t.install.kind]++;
    counts["protocol"][t.connect.protocol]++;
    counts["status"][t.status]++;
    counts["win"][t.win]++;
    // The predicates return bool, which adds 0 or 1 to the counter.
    wizard += t.WizardVisible();
    retired += t.Retired();
    identity += t.NeedsIdentity();
    // insert() reports false in second when the id is already in the set, which is how a duplicate
    // shows up.
    EXPECT_TRUE(ids.insert(t.id).second) << "duplicate id " << t.id;
    // Stored ids must already be in normalised form. Lookup normalises what the caller passes, so
    // a record stored with capitals or spaces could not be matched by its own id.
    EXPECT_EQ(t.id, NormalizeID(t.id));
  }
  using M = std::map<std::string, int>;
  // Whole maps are compared, so a misspelt or new tier fails as an extra key even if the known
  // counts still hold. The extra parentheses are needed because the preprocessor would otherwise
  // split the macro arguments at the commas inside the braces.
  EXPECT_EQ(counts["tier"], (M{{"core", 8}, {"compat", 52}, {"guided", 12}}));
  EXPECT_EQ(counts["category"],
            (M{{"open-source", 27}, {"vendor-official", 17}, {"commercial", 16}, {"local-runtime", 12}}));
  EXPECT_EQ(counts["kind"], (M{{"script", 23},
                               {"npm", 23},
                               {"binary", 11},
                               {"uv", 5},
                               {"winget", 4},
                               {"pip", 3},
                               {"bundled", 2},
                               {"brew", 1}}));
  EXPECT_EQ(
      counts["protocol"],
      (M{{"custom", 36}, {"none", 24}, {"openai-chat", 6}, {"anthropic", 4}, {"openai-responses", 1}, {"gemini", 1}}));
  EXPECT_EQ(counts["status"], (M{{"active", 63}, {"dormant", 4}, {"preview", 3}, {"eol", 2}}));
  EXPECT_EQ(counts["win"], (M{{"native", 63}, {"unknown", 5}, {"wsl-only", 3}, {"none", 1}}));
  EXPECT_EQ(wizard, 50);
  // Agrees with the status counts above: 4 dormant plus 2 eol records make 6 retired ones.
  EXPECT_EQ(retired, 6);
  EXPECT_EQ(identity, 19);
}

// Collects the ids for which one member predicate holds. The parameter is a pointer to a const
// member function without arguments, so the same loop serves Retired, NeedsIdentity, IsCore and
// WizardVisible.
std::set<std::string> IdsWhere(bool (Tool::*pred)() const) {
  std::set<std::string> out;
  for (const auto& t : Catalog()) {
    if ((t.*pred)()) out.insert(t.id);
  }
  return out;
}

// Names the members behind the totals in CountsPerColumn, since a total alone would miss two
// records swapping places. A change to a predicate usually has to be made in both tests.
TEST(Catalog, PredicateMembers) {
  using S = std::set<std::string>;
  EXPECT_EQ(IdsWhere(&Tool::Retired), (S{"picoclaw", "nullclaw", "aider", "plandex", "continue-cli", "iflow"}));
  EXPECT_EQ(IdsWhere(&Tool::NeedsIdentity),
            (S{"mistral-vibe", "deepseek-harness", "groq-code", "cursor-cli", "amp", "warp-agent", "kilo", "goose",
               "pi", "hermes", "nanobot", "omp", "jcode", "forgecode", "octofriend", "mini-swe-agent", "continue-cli",
               "roo-cli", "jan"}));
  EXPECT_EQ(IdsWhere(&Tool::IsCore),
            (S{"quarn", "claude", "codex", "gemini", "picoclaw", "nullclaw", "zeroclaw", "openclaw"}));
  const auto wizard = IdsWhere(&Tool::WizardVisible);
  // None of these eight is in the guided tier, so the loop below does not cover them. With the 12
  // guided records they make 20 hidden ones. The total of 50 visible out of 72 means two more are
  // hidden that this test does not name.
  for (const char* hidden : {"picoclaw", "nullclaw", "rovo-dev", "ona", "vllm", "sglang", "mlx-lm", "koboldcpp"}) {
    EXPECT_FALSE(wizard.contains(hidden)) << hidden;
  }
  for (const auto& t : Catalog()) {
    // The tier by itself keeps a record out of the wizard, whatever its status or platform. For
    // example, cursor is active and native but guided, so it must stay hidden.
    if (t.tier == "guided") {
      EXPECT_FALSE(wizard.contains(t.id)) << t.id;
    }
  }
  // Core tools without a command line of their own are still offered.
  EXPECT_TRUE(wizard.contains("zeroclaw"));
  EXPECT_TRUE(wizard.contains("codearts"));  // Windows-only command
}

// Checks rules that hold across the whole catalogue rather than values of single records, so a new
// record is covered without adding anything here.
TEST(Catalog, FieldValuesStayInsideTheirSets) {
  const std::set<std::string> modes{"", "v1", "origin"};
  for (const auto& t : Catalog()) {
    SCOPED_TRACE(t.id);
    EXPECT_FALSE(t.name.empty());
    EXPECT_FALSE(t.vendor.empty());
    EXPECT_FALSE(t.homepage.empty());
    EXPECT_FALSE(t.connect.config_hint.empty());
    EXPECT_FALSE(t.binaries.empty());
    // The empty string is an allowed mode, so a record may leave the field unset. Any spelling
    // outside the three fails.
    EXPECT_TRUE(modes.contains(t.connect.base_url_mode));
    // ProfileConfigDir strips the first two characters of a matching entry and joins the rest to
    // the home folder, and it passes over entries without this prefix. A path written another way
    // would not be found there.
    for (const auto& p : t.config_paths) EXPECT_TRUE(p.starts_with("~/")) << p;
    // Ten is the length of a date written like 2025-01-01. Only the length is checked here, not
    // the digits or the separators.
    EXPECT_EQ(t.added_on.size(), 10u);
    // Core records carry three further guarantees: their tab key equals their id, they share one
    // added date, and they run natively on Windows.
    if (t.IsCore()) {
      EXPECT_EQ(t.tools_tab, t.id);
      EXPECT_EQ(t.added_on, "2025-01-01");
      EXPECT_EQ(t.win, "native");
    }
    // A supported connection needs at least its address variable.
    if (t.connect.supported) {
      EXPECT_FALSE(t.connect.base_url_env.empty());
    }
  }
}

TEST(Catalog, NonDefaultFields) {
  // A missing id is reported as a failure and then replaced by a default record, so the remaining
  // checks still run. Calling value() instead would throw and end the test at the first missing
  // id.
  auto get = [](std::string_view id) {
    auto t = Lookup(id);
    EXPECT_TRUE(t) << id;
    return t.value_or(Tool{});
  };
  EXPECT_TRUE(get("cursor").skip_version_probe);
  EXPECT_TRUE(get("windsurf").skip_version_probe);
  EXPECT_TRUE(get("trae").skip_version_probe);
  EXPECT_FALSE(get("claude").skip_version_probe);
  EXPECT_EQ(get("plandex").version_args, std::vector<std::string>{"version"});
  EXPECT_EQ(get("rovo-dev").launch_args, (std::vector<std::string>{"rovodev", "run"}));
  EXPECT_EQ(get("openhands").launch_args, std::vector<std::string>{"--override-with-envs"});
  EXPECT_EQ(get("nanobot").launch_args, std::vector<std::string>{"webui"});
  EXPECT_EQ(get("quarn").config_home_env, "QUARN_CONFIG_DIR");
  EXPECT_EQ(get("hermes").config_home_env, "HERMES_HOME");
  // An empty field does not mean the tool has no folder variable. For claude and codex the
  // variable is in the fixed table of confighome.cpp, which ConfigHomeSource consults when the
  // record names none.
  EXPECT_EQ(get("claude").config_home_env, "");
  EXPECT_EQ(get("codex").config_home_env, "");

  // Lists the 12 local runtimes and deepseek-harness. Several share 8080, so a port does not
  // identify a tool.
  const std::map<std::string, int> ports{{"deepseek-harness", 3080},
                                         {"ollama", 11434},
                                         {"lm-studio", 1234},
                                         {"llama-cpp", 8080},
                                         {"vllm", 8000},
                                         {"sglang", 30000},
                                         {"jan", 1337},
                                         {"localai", 8080},
                                         {"docker-model-runner", 12434},
                                         {"mlx-lm", 8080},
                                         {"koboldcpp", 5001},
                                         {"llamafile", 8080},
                                         {"litellm", 4000}};
  std::set<std::string> tabs;
  std::map<std::string, std::set<std::string>> added;
  std::set<std::string> supported;
  for (const auto& t : Catalog()) {
    auto it = ports.find(t.id);
    // A record absent from the map must have port 0, so giving a port to any other tool fails
    // until it is added above.
    EXPECT_EQ(t.default_port, it == ports.end() ? 0 : it->second) << t.id;
    if (!t.tools_tab.empty()) {
      // The tab key is either empty or equal to the id, which is why collecting ids is enough for
      // the set comparison below.
      EXPECT_EQ(t.tools_tab, t.id);
      tabs.insert(t.id);
    }
    added[t.added_on].insert(t.id);
    if (t.connect.supported) supported.insert(t.id);
    if (t.category == "local-runtime") {
      EXPECT_TRUE(t.connect.config_hint.starts_with("这是本地模型运行时:它提供 OpenAI 兼容接口")) << t.id;
    }
  }
  using S = std::set<std::string>;
  // The eight core tools plus antigravity, opencode and aider.
  EXPECT_EQ(tabs, (S{"quarn", "claude", "codex", "gemini", "picoclaw", "nullclaw", "zeroclaw", "openclaw",
                     "antigravity", "opencode", "aider"}));
  // The three dates account for the whole catalogue: 14 + 4 + 54 = 72. A record with a fourth date
  // would leave one of these sets too small.
  EXPECT_EQ(added["2025-01-01"].size(), 14u);
  EXPECT_EQ(added["2026-10-09"], (S{"nanobot", "omp", "reasonix", "jcode"}));
  EXPECT_EQ(added["2026-09-30"].size(), 54u);
  // These ten ids are also the ones with a row in the profile target table of confighome.cpp. No
  // test here compares the two lists, so keep them in step by hand when support for a tool is
  // added or dropped.
  EXPECT_EQ(supported, (S{"quarn", "claude", "gemini", "qwen-code", "kimi-code", "copilot-cli", "goose", "aider",
                          "openhands", "forgecode"}));
  // The port is written out again inside the hint text, so changing a default port means editing
  // the hint as well as the number.
  EXPECT_TRUE(get("ollama").connect.config_hint.ends_with("(http://127.0.0.1:11434/v1)"));
  EXPECT_TRUE(get("docker-model-runner").connect.config_hint.ends_with("(端口 12434)"));
}

TEST(Catalog, InstallCommandsPerSystem) {
  // Returns the install part by value, because the record that Lookup produced is a temporary and
  // ends with the statement. An unknown id makes value() throw, which the test framework reports
  // as a failure.
  auto spec = [](std::string_view id) { return Lookup(id).value().install; };
  EXPECT_EQ(spec("crush").For("windows"), "winget install charmbracelet.crush");
  EXPECT_EQ(spec("crush").For("darwin"), "brew install charmbracelet/tap/crush");
  EXPECT_EQ(spec("crush").For("linux"), "npm install -g @charmland/crush");
  // A system name that is not recognised gets the Linux command, as plan9 does here, rather than
  // an empty string.
  EXPECT_EQ(spec("crush").For("plan9"), "npm install -g @charmland/crush");
  // Holds where RuntimeOS() reports linux, as the check further down requires. On another system
  // both lines would need different expectations.
  EXPECT_EQ(spec("crush").For(RuntimeOS()), "npm install -g @charmland/crush");
  EXPECT_EQ(spec("rovo-dev").For("darwin"), "brew tap atlassian/homebrew-acli && brew install acli");
  // An empty string means there is no command for that system. Callers must check for it before
  // showing or running the result.
  EXPECT_EQ(spec("rovo-dev").For("linux"), "");
  EXPECT_EQ(spec("vllm").For("linux"), "pip install vllm");
  EXPECT_EQ(spec("vllm").For("windows"), "");
  // The single quotes are part of the command. Without them some shells, zsh among them, read
  // [proxy] as a file name pattern.
  EXPECT_EQ(spec("litellm").For("linux"), "uv tool install 'litellm[proxy]'");
  // In PowerShell a quoted path is only a string until the call operator & runs it. The double
  // quotes still allow $env:USERPROFILE to expand.
  EXPECT_EQ(spec("lm-studio").For("windows"), "& \"$env:USERPROFILE\\.lmstudio\\bin\\lms.exe\" bootstrap");
  EXPECT_EQ(spec("codex").package, "@openai/codex");
  // Nine characters cover exactly "curl -fsS", so the check fixes the tool and its first flags and
  // leaves the rest of the line open.
  EXPECT_EQ(spec("claude").For("linux").substr(0, 9), "curl -fsS");
  EXPECT_TRUE(spec("claude").For("windows").starts_with("irm "));
  EXPECT_EQ(RuntimeOS(), "linux");
  // Rows installed by their own installers elsewhere carry no command lines.
  for (const char* id :
       {"picoclaw", "nullclaw", "zeroclaw", "openclaw", "deepseek-harness", "trae-agent", "kiro-cli", "cursor",
        "windsurf", "trae", "deepagents-code", "plandex", "roo-cli", "iflow", "jan", "localai"}) {
    const auto s = spec(id);
    // Joining the three commands gives an empty string only if all three are empty, so one
    // comparison covers them. The list is the 12 guided records plus four of the core ones.
    EXPECT_EQ(s.windows + s.macos + s.linux_cmd, "") << id;
  }
}

// First checks the form of every pattern in the catalogue, then runs sample evidence, such as
// paths and version output, through the patterns of programs that share a name with others.
TEST(Catalog, IdentityPatternsCompileAndTellProgramsApart) {
  for (const auto& t : Catalog()) {
    for (const auto* pattern : {&t.version_match, &t.version_reject}) {
      if (pattern->empty()) continue;
      // Quiet stops RE2 from logging a bad pattern itself. The error text appears in the failure
      // message instead, next to the tool id.
      RE2 re(*pattern, RE2::Quiet);
      EXPECT_TRUE(re.ok()) << t.id << ": " << *pattern << ": " << re.error();
      // The flag has to stand at the very start so that it covers the whole pattern. Evidence such
      // as "MINI_SWE agent" depends on it.
      EXPECT_TRUE(pattern->starts_with("(?i)")) << t.id;
    }
    // A reject pattern is allowed only beside a match pattern, so a tool cannot be ruled out by
    // text without also having text that confirms it.
    if (!t.version_reject.empty()) {
      EXPECT_FALSE(t.version_match.empty()) << t.id;
    }
  }
  struct Case {
    const char* id;
    const char* evidence;
    bool match;
    bool reject;
  };
  // The negative cases contain the tool's name and still must not match. "Hermes JavaScript engine
  // (facebook)" fails while a path through .hermes/bin passes, so a pattern loosened to the bare
  // name would break here.
  const Case cases[] = {
      {"goose", "/home/u/.local/share/block/goose/bin/goose 1.9.0", true, false},
      {"goose", "/home/u/go/bin/goose v3.26 (pressly)", false, true},
      {"hermes", "Hermes JavaScript engine (facebook)", false, true},
      {"hermes", "/home/u/.hermes/bin/hermes", true, false},
      {"forgecode", "forge version: 0.3.1 (foundry)", false, true},
      {"omp", "C:\\Users\\u\\AppData\\Local\\omp\\omp.exe", true, false},
      {"nanobot", "nanobot v0.4", true, false},
      {"mini-swe-agent", "MINI_SWE agent", true, false},
  };
  for (const auto& c : cases) {
    const Tool t = Lookup(c.id).value();
    EXPECT_EQ(RE2::PartialMatch(c.evidence, RE2(t.version_match)), c.match) << c.id << " " << c.evidence;
    // The empty check must come first. An empty RE2 pattern matches any text, so a tool without a
    // reject pattern would otherwise count as rejected every time.
    const bool rejected = !t.version_reject.empty() && RE2::PartialMatch(c.evidence, RE2(t.version_reject));
    EXPECT_EQ(rejected, c.reject) << c.id << " " << c.evidence;
  }
}

// Lookup trims and lower-cases its argument but leaves aliases to CanonicalToolID. That is why
// "claude-code" finds nothing here although the next test maps it to claude.
TEST(Catalog, LookupNormalisesButAppliesNoAlias) {
  auto t = Lookup("  CLAUDE \t");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->id, "claude");
  EXPECT_FALSE(Lookup("claude-code"));
  EXPECT_FALSE(Lookup(""));
  EXPECT_FALSE(Lookup("nope"));
}

// A spelling that leads to a record gives that record's id, so qwen_code becomes qwen-code. An
// unknown id keeps its underscores and is only normalised, as No_Such gives no_such, so a result
// is no proof that the tool exists.
TEST(Catalog, CanonicalToolID) {
  const std::pair<const char*, const char*> cases[] = {
      {"claude-code", "claude"},
      {"Claude_Code", "claude"},
      {"CLAUDE_CODE", "claude"},
      {" claude ", "claude"},
      {"qwen_code", "qwen-code"},
      {"gemini_cli", "gemini"},
      {"gemini-cli", "gemini"},
      {"no_such_tool", "no_such_tool"},
      {"No_Such", "no_such"},
      {"", ""},
      {"   ", ""},
      {"mini_swe_agent", "mini-swe-agent"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalToolID(in), want) << in;
}

// Edits a list and a single record, then reads again. Nested vectors are changed on purpose, since
// a shallow copy could protect the name and still share the lists.
TEST(Catalog, CallersGetCopies) {
  auto all = Catalog();
  // Index 1 is claude, the second row of the reference table. Reordering the catalogue would make
  // this test edit one record and inspect another.
  all[1].binaries.push_back("mutated");
  all[1].connect.fixed_env.push_back({"X", "y"});
  auto one = Lookup("claude").value();
  one.config_paths.clear();
  one.name = "changed";
  const auto again = Lookup("claude").value();
  EXPECT_EQ(again.binaries, std::vector<std::string>{"claude"});
  EXPECT_TRUE(again.connect.fixed_env.empty());
  EXPECT_EQ(again.config_paths.size(), 2u);
  EXPECT_EQ(again.name, "Claude Code");
  EXPECT_EQ(Catalog()[1].binaries.size(), 1u);
}

// Only claude and codex have pack capabilities. Being in the catalogue is not enough: gemini is a
// core tool and still yields no value. The id is normalised first, so " Claude " is found.
TEST(Catalog, PackCaps) {
  EXPECT_EQ(PackToolIDs(), (std::vector<std::string>{"claude", "codex"}));
  auto claude = LookupPackCaps(" Claude ");
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->order, 1);
  EXPECT_EQ(claude->rules_format, "claude_md");
  EXPECT_TRUE(claude->settings && claude->guard && claude->mcp);
  auto codex = LookupPackCaps("codex");
  ASSERT_TRUE(codex);
  EXPECT_EQ(codex->rules_format, "agents_md");
  // Codex has an entry with all three switches off, which differs from having no entry. Callers
  // need to test the flags as well as the presence of a result.
  EXPECT_FALSE(codex->settings || codex->guard || codex->mcp);
  EXPECT_FALSE(LookupPackCaps("gemini"));
}

// The text is the kind, a colon and the message, with the third field in full-width brackets when
// it is not empty. With an empty third field the brackets are left out too.
TEST(Catalog, ErrorText) {
  EXPECT_EQ((Error{"gateway-off", "网关地址无效:x", ""}.Text()), "gateway-off: 网关地址无效:x");
  EXPECT_EQ((Error{"unknown-tool", "未知工具", "刷新后重试"}.Text()), "unknown-tool: 未知工具(刷新后重试)");
  // Adding context with Wrap must not hide the typed error. ErrorOf still finds it and its kind,
  // while an error built from plain text gives a null pointer, so callers have to test for null
  // first.
  const deck::Error wrapped = Wrap(Error{"gateway-off", "m", ""}.ToError(), "connect");
  ASSERT_NE(ErrorOf(wrapped), nullptr);
  EXPECT_EQ(ErrorOf(wrapped)->kind, "gateway-off");
  EXPECT_EQ(ErrorOf(deck::Error("plain")), nullptr);
}

// Collects the keys in iteration order and compares them as a sequence, so a moved key fails just
// like a missing or renamed one. Adding a field to the record means adding its key here at the
// same position.
TEST(Catalog, RecordJSONKeysInFieldOrder) {
  const auto json = bind::detail::Encode(Lookup("goose").value());
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id",
                                            "name",
                                            "vendor",
                                            "category",
                                            "tier",
                                            "install",
                                            "win",
                                            "binaries",
                                            "versionArgs",
                                            "skipVersionProbe",
                                            "versionMatch",
                                            "versionReject",
                                            "launchArgs",
                                            "configPaths",
                                            "configHomeEnv",
                                            "defaultPort",
                                            "toolsTab",
                                            "connect",
                                            "homepage",
                                            "docs",
                                            "license",
                                            "openSource",
                                            "status",
                                            "statusNote",
                                            "addedOn",
                                            "lastVersion",
                                            "lastVersionDate",
                                            "starsK"}));
  // The key is linux although the C++ member is linux_cmd, so the encoded name does not simply
  // follow the member name.
  EXPECT_EQ(json["install"]["linux"], json["install"]["macos"]);
  EXPECT_EQ(json["connect"]["baseUrlMode"], "origin");
  // Each fixed variable is encoded as an object with a name key inside an array, which keeps the
  // order of the variables.
  EXPECT_EQ(json["connect"]["fixedEnv"][0]["name"], "GOOSE_PROVIDER");
}

}  // namespace
}  // namespace deck::toolreg
