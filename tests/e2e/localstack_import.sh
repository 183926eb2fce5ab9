#!/usr/bin/env bash
# A weights file imported into the local engine over the web shell, and the
# model's self-test: the preview of a sparse file of the catalogue's size
# (and of one a byte short), the import run through a stand-in `ollama`
# first on PATH, proved by its model list and recorded, a second import that
# runs nothing, the self-test's exact request and its verified time, the
# undo, the refusal to remove a model this program did not make, the file
# dialog's answers, and the self-test with the engine stopped. A proxy in the
# environment points at a dead port: nothing may go through it.
set -u
bin=${1:?usage: localstack_import.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"

fakebin=$tmp/fakebin
mkdir -p "$fakebin" "$tmp/engine"
ln -s "$(cd "$libdir" && pwd)/localstack/ollama" "$fakebin/ollama"
PATH=$fakebin:$PATH
port=$(free_port)
dead=$(free_port)
dialogs=$tmp/dialogs.json
echo '[]' >"$dialogs"
envextra=(KAVRA_OLLAMA_URL="http://127.0.0.1:$port" FAKE_OLLAMA_DIR="$tmp/engine" KAVRA_SHELL_DIALOGS="$dialogs"
  http_proxy="http://127.0.0.1:$dead" HTTP_PROXY="http://127.0.0.1:$dead" all_proxy="http://127.0.0.1:$dead")
start_gui a || { echo "FAIL: web shell did not start"; cat "$tmp/a.err"; exit 1; }
home=$tmp/a
data=$home/roam/kavra-deck
state=$data/localstack/localstack-state.json
mf=$data/localstack/modelfiles/deck-qwen3-1.7b.Modelfile
weights=$home/Models/ollama/Qwen3-1.7B-Q8_0.gguf

r=$(rpc '{"method":"LocalStackStartRuntime","args":["ollama"]}' --max-time 60)
check "engine started" "$(jq -c . <<<"$r")" '{"result":null}'
for n in "$tmp"/engine/serve-*.json; do pids+=("$(jq -r .pid "$n")"); done

mkdir -p "$(dirname "$weights")"
truncate -s 1834426015 "$weights"
r=$(rpc '{"method":"LocalStackImportPreview","args":["qwen3-1.7b-q8",""]}')
check "a byte short" "$(jq -r .error <<<"$r")" \
  "ls-file: the model file is 1834426015 bytes, expected 1834426016 (download unfinished?)"
truncate -s 1834426016 "$weights"
r=$(rpc '{"method":"LocalStackImportPreview","args":["qwen3-1.7b-q8",""]}')
check "preview source" "$(jq -c '[.result.sourcePath, .result.sourceBytes, .result.extraDiskBytes, .result.alreadyThere]' <<<"$r")" \
  "[\"$weights\",1834426016,1834426016,false]"
check "preview Modelfile" "$(jq -r '.result.modelfileContent' <<<"$r")" "FROM $weights"
check "preview Modelfile path" "$(jq -r '.result.modelfilePath' <<<"$r")" "$mf"
check "preview command" "$(jq -r '.result.command' <<<"$r")" "$fakebin/ollama create deck-qwen3-1.7b -f $mf"
check "preview wrote nothing" "$([[ -e $data/localstack ]] && echo written || echo none)" none
check "preview ran nothing" "$([[ -e $tmp/engine/runs.jsonl ]] && echo ran || echo none)" none

r=$(rpc '{"method":"LocalStackImportApply","args":["qwen3-1.7b-q8","",false]}' --max-time 120)
check "apply answers" "$(jq -c '[.error, .result.alreadyThere]' <<<"$r")" '[null,false]'
check "Modelfile written" "$(cat "$mf")" "FROM $weights"
check "engine run with four arguments" "$(jq -c .args "$tmp/engine/runs.jsonl")" "[\"create\",\"deck-qwen3-1.7b\",\"-f\",\"$mf\"]"
d=$(rpc '{"method":"DetectLocalModels","args":[]}')
check "engine lists the model" "$(jq -c '[.result.ollama.models[].name]' <<<"$d")" '["deck-qwen3-1.7b:latest"]'
check "recorded as created" "$(jq -c '[.created[] | [.tag, .runtime]]' "$state")" '[["deck-qwen3-1.7b","ollama"]]'
a=$(rpc '{"method":"ListAuditEntries","args":[0,{"operation":"localstack.import"}]}')
check "audit outcome" "$(jq -c '[.result[] | [.operation, .target, .outcome]]' <<<"$a")" \
  '[["localstack.import","deck-qwen3-1.7b","ok"]]'
r=$(rpc '{"method":"LocalStackImportApply","args":["qwen3-1.7b-q8","",false]}' --max-time 120)
check "second apply already there" "$(jq -r .result.alreadyThere <<<"$r")" true
check "second apply ran nothing" "$(wc -l <"$tmp/engine/runs.jsonl")" 1

r=$(rpc '{"method":"LocalStackVerify","args":["qwen3-1.7b-q8"]}' --max-time 180)
check "self-test ok" "$(jq -c '[.result.ok, .result.class, .result.reply]' <<<"$r")" '[true,"ok","Hello."]'
check "latency given" "$(jq -r '.result.latencyMs | type' <<<"$r")" number
check "exact request body" "$(cat "$tmp/engine/chat-body.json")" \
  '{"max_tokens":64,"messages":[{"content":"Reply with one short word.","role":"user"}],"model":"deck-qwen3-1.7b","stream":false}'
check "verified time kept" "$(jq -r '.verified["deck-qwen3-1.7b"] | test("^[0-9]{4}-")' "$state")" true

r=$(rpc '{"method":"LocalStackImportUndo","args":["qwen3-1.7b-q8"]}' --max-time 180)
check "undo answers" "$(jq -c . <<<"$r")" '{"result":null}'
check "undo ran rm" "$(tail -1 "$tmp/engine/runs.jsonl" | jq -c .args)" '["rm","deck-qwen3-1.7b"]'
check "Modelfile removed" "$([[ -e $mf ]] && echo kept || echo gone)" gone
check "record and verified time gone" "$(jq -c '[.created, .verified]' "$state")" '[null,null]'
d=$(rpc '{"method":"DetectLocalModels","args":[]}')
check "engine no longer lists it" "$(jq -c '[.result.ollama.models[]?.name]' <<<"$d")" '[]'
a=$(rpc '{"method":"ListAuditEntries","args":[0,{"operation":"localstack.import.undo"}]}')
check "undo audited" "$(jq -c '[.result[] | [.target, .outcome]]' <<<"$a")" '[["deck-qwen3-1.7b","ok"]]'

# An import that hangs: a second one is refused, and the cancel stops the engine's run.
touch "$tmp/engine/create-hold"
rpc '{"method":"LocalStackImportApply","args":["qwen3-1.7b-q8","",false]}' --max-time 120 >"$tmp/held.json" &
held=$!
for _ in $(seq 400); do
  [[ $(wc -l <"$tmp/engine/runs.jsonl") -ge 3 ]] && break
  sleep 0.05
done
cpid=$(tail -1 "$tmp/engine/runs.jsonl" | jq -r .pid)
check "the held run is the create" "$(tail -1 "$tmp/engine/runs.jsonl" | jq -r '.args[0]')" create
check "one import at a time" "$(rpc '{"method":"LocalStackImportApply","args":["qwen3-1.7b-q8","",false]}' | jq -r .error)" \
  "ls-busy: an import is already running"
check "cancel answers" "$(rpc '{"method":"LocalStackImportCancel","args":[]}' | jq -c .)" '{"result":null}'
wait "$held"
check "held import cancelled" "$(jq -r .error "$tmp/held.json")" "ls-cancelled: cancelled"
gone=running
for _ in $(seq 200); do
  kill -0 "$cpid" 2>/dev/null || { gone=gone; break; }
  sleep 0.05
done
check "the engine's run was ended" "$gone" gone
check "a cancelled import is not recorded" "$(jq -c '.created' "$state")" null
rm -f "$tmp/engine/create-hold"

# A model the engine has from elsewhere.
echo '[{"name":"deck-qwen3-4b:latest"}]' >"$tmp/engine/models.json"
runs=$(wc -l <"$tmp/engine/runs.jsonl")
check "not ours" "$(rpc '{"method":"LocalStackImportUndo","args":["qwen3-4b-q4km"]}' | jq -r .error)" \
  "ls-input: this model was not created by Deck, so Deck will not remove it"
check "nothing removed" "$(wc -l <"$tmp/engine/runs.jsonl")" "$runs"

# The file dialog: a file of the wrong size, then a cancel.
other=$tmp/elsewhere/model.gguf
mkdir -p "$(dirname "$other")"
truncate -s 1000 "$other"
jq -n --arg p "$other" '[$p, null]' >"$dialogs"
r=$(rpc '{"method":"LocalStackPickWeights","args":["qwen3-1.7b-q8"]}' --max-time 60)
check "wrong size picked" "$(jq -c '[.result.sizeOk, .result.shaChecked, .result.sizeBytes, .result.expectedBytes, .result.error]' <<<"$r")" \
  '[false,false,1000,1834426016,"ls-file: the model file is 1000 bytes, expected 1834426016 (download unfinished?)"]'
check "a wrong file is not remembered" "$(jq -c '.weights' "$state")" null
r=$(rpc '{"method":"LocalStackPickWeights","args":["qwen3-1.7b-q8"]}' --max-time 60)
check "dialog cancelled" "$(jq -c '.result | [.cancelled, .path]' <<<"$r")" '[true,""]'

# Recycling the downloaded file after the import: to the Trash of XDG_DATA_HOME, and refused
# (with the import still done) for a file over 2 GiB.
r=$(rpc '{"method":"LocalStackImportApply","args":["qwen3-1.7b-q8","",true]}' --max-time 120)
check "recycled import" "$(jq -c '[.error, .result.warnings]' <<<"$r")" '[null,null]'
check "source moved to the Trash" "$([[ -e $weights ]] && echo kept || echo gone) $(ls "$home/data/Trash/files")" \
  "gone Qwen3-1.7B-Q8_0.gguf"
big=$home/Models/ollama/Qwen3-8B-Q4_K_M.gguf
truncate -s 5027783488 "$big"
r=$(rpc '{"method":"LocalStackImportApply","args":["qwen3-8b-q4km","",true]}' --max-time 120)
check "too large to recycle" "$(jq -r '.result.warnings[0] | startswith("recycle-failed: too-large: ")' <<<"$r")" true
check "large source left in place" "$([[ -e $big ]] && echo kept || echo gone)" kept
check "large model imported" "$(jq -c '[.created[].tag]' "$state")" '["deck-qwen3-1.7b","deck-qwen3-8b"]'

# The engine stopped: the self-test says so at once.
for n in "$tmp"/engine/serve-*.json; do kill -TERM "$(jq -r .pid "$n")"; done
for _ in $(seq 200); do
  curl -s --noproxy '*' --max-time 2 "http://127.0.0.1:$port/api/version" >/dev/null || break
  sleep 0.1
done
r=$(rpc '{"method":"LocalStackVerify","args":["qwen3-1.7b-q8"]}' --max-time 60)
check "engine stopped" "$(jq -c '[.result.ok, .result.class, .result.detail]' <<<"$r")" \
  '[false,"not-running","cannot connect to the local port"]'
check "a cancel with nothing running" "$(rpc '{"method":"LocalStackImportCancel","args":[]}' | jq -c .)" '{"result":null}'

summary
