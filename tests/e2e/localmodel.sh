#!/usr/bin/env bash
# Local model servers, the health score and the tools' runtime view through
# the web shell: fake Ollama and LM Studio servers on loopback, then nothing
# listening; a Claude Code settings file pointed at a loopback endpoint.
set -u
bin=${1:?usage: localmodel.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"

# One fake per kind; HEAD answers 405 so the runtime probe sees an answer.
fake() {
  serve_bg "$1" node -e '
const kind = process.argv[1]
const routes = kind === "ollama" ? {
  "/api/version": { version: "0.14.2" },
  "/api/tags": { models: [{ name: "qwen3:8b", size: 5200000000, modified_at: "2026-01-02T03:04:05Z" },
                          { name: "llama3.2:1b", size: 1300000000, modified_at: "2026-01-03T00:00:00Z" }] },
} : { "/v1/models": { data: [{ id: "google/gemma-3-12b" }, { id: "qwen/qwen3-4b" }] } }
const s = require("http").createServer((req, res) => {
  if (req.method === "HEAD") return res.writeHead(405).end()
  const body = routes[req.url]
  if (!body) return res.writeHead(404).end()
  res.writeHead(200, { "content-type": "application/json" }).end(JSON.stringify(body))
})
s.listen(0, "127.0.0.1", () => console.log(`${kind} http://127.0.0.1:${s.address().port}`))
' "$2" || exit 1
}
fake ollama ollama
ollama=$served
fake lmstudio lmstudio
lmstudio=$served

# A Claude Code settings file pointed at a loopback endpoint, with a token.
mkdir -p "$tmp/up/.claude"
printf '{"env":{"ANTHROPIC_BASE_URL":"%s","ANTHROPIC_AUTH_TOKEN":"tok-1"}}\n' "$ollama" >"$tmp/up/.claude/settings.json"

envextra=(KAVRA_OLLAMA_URL="$ollama" KAVRA_LMSTUDIO_URL="$lmstudio/")
start_gui up || { echo "FAIL: web shell did not start"; cat "$tmp/up.err"; exit 1; }

r=$(rpc '{"method":"DetectLocalModels","args":[]}')
check "ollama running" "$(jq -r '.result.ollama.running' <<<"$r")" true
check "ollama version" "$(jq -r '.result.ollama.version' <<<"$r")" 0.14.2
check "ollama speaks anthropic" "$(jq -r '.result.ollama.anthropicCompatible' <<<"$r")" true
check "ollama endpoint named by the override" "$(jq -r '.result.ollama.endpoint' <<<"$r")" "$ollama"
check "ollama models" "$(jq -c '[.result.ollama.models[] | [.name, .sizeByte, .modified]]' <<<"$r")" \
  '[["qwen3:8b",5200000000,"2026-01-02T03:04:05Z"],["llama3.2:1b",1300000000,"2026-01-03T00:00:00Z"]]'
check "lm studio running" "$(jq -r '.result.lmStudio.running' <<<"$r")" true
check "lm studio ids" "$(jq -c '[.result.lmStudio.models[].name]' <<<"$r")" '["google/gemma-3-12b","qwen/qwen3-4b"]'
check "lm studio endpoint" "$(jq -r '.result.lmStudio.endpoint' <<<"$r")" "$lmstudio"
check "no probe errors" "$(jq -c '[.result.ollama.probeError, .result.lmStudio.probeError]' <<<"$r")" '[null,null]'

h=$(rpc '{"method":"LocalModelAutoMountHints","args":[]}')
check "hints" "$(jq -c '[.result[] | [.name, .baseUrl, .exclusive]]' <<<"$h")" \
  "[[\"local-ollama\",\"$ollama\",true],[\"local-lmstudio\",\"$lmstudio\",true]]"
check "hint reason" "$(jq -r '.result[0].reason' <<<"$h")" "detected ollama at $ollama"

s=$(rpc '{"method":"ComputeHealthScore","args":[]}')
check "score categories in order" "$(jq -c '[.result.categories[].category]' <<<"$s")" \
  '["runtimes","tools","config","gateway","system"]'
check "score maximum" "$(jq -r '.result.maxScore' <<<"$s")" 100
check "score is the categories' sum" "$(jq -r '(.result.categories | map(.score) | add) == .result.totalScore' <<<"$s")" true
check "category maxima" "$(jq -c '[.result.categories[].max]' <<<"$s")" '[20,25,25,20,10]'

t=$(rpc '{"method":"GetToolRuntimes","args":[]}')
check "runtime tools in order" "$(jq -c '[.result[].tool]' <<<"$t")" \
  '["quarn","claude","codex","gemini","picoclaw","nullclaw","zeroclaw","openclaw"]'
check "claude on loopback with a key" \
  "$(jq -c '.result[1] | [.installed, .endpoint, .endpointKind, .hasApiKey, .connState]' <<<"$t")" \
  "[true,\"$ollama\",\"kavra-gateway\",true,\"reachable\"]"
check "codex not configured" "$(jq -c '.result[2] | [.installed, .connState]' <<<"$t")" '[false,"unknown"]'

# Nothing listening: both servers simply not running, no hints.
closed=$(free_port)
envextra=(KAVRA_OLLAMA_URL="http://127.0.0.1:$closed" KAVRA_LMSTUDIO_URL="http://127.0.0.1:$closed")
start_gui none || { echo "FAIL: second web shell did not start"; cat "$tmp/none.err"; exit 1; }
r=$(rpc '{"method":"DetectLocalModels","args":[]}')
check "nothing running" "$(jq -c '[.result.ollama.running, .result.lmStudio.running]' <<<"$r")" '[false,false]'
check "a refusal is no error" "$(jq -c '[.result.ollama.probeError, .result.lmStudio.probeError]' <<<"$r")" '[null,null]'
check "no hints" "$(rpc '{"method":"LocalModelAutoMountHints","args":[]}' | jq -c .result)" '[]'

summary
