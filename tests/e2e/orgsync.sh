#!/usr/bin/env bash
# The organisation chart of the real program over /rpc: a damaged chart file answered on every
# call and left as it was, a new chart's ids and file, the refusals (duplicate address in
# another letter case, a move under the department's own child, a delete while only inactive
# employees remain), the CSV import with its per-row outcomes, and the chargeback report of a
# served request naming its department once the department exists.
set -u
bin=${1:?usage: orgsync.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"

data=$tmp/org/roam/kavra-deck
chart=$data/orgsync.json
mkdir -p "$data"
printf '{"departments": {"dept_1": ' >"$chart"
cp "$chart" "$tmp/damaged.json"
# Times are written in the machine's own offset.
envextra=(TZ=Asia/Shanghai)
start_gateway org

call() {  # call <method> <json args>: the whole answer
  rpc "{\"method\":\"$1\",\"args\":$2}"
}
result() {  # result <method> <json args> <python expression over r>
  call "$1" "$2" | python3 -c 'import json,sys; d=json.load(sys.stdin); r=d.get("result"); print(eval(sys.argv[1]) if "result" in d else "error: " + d["error"])' "$3"
}
error_of() { call "$1" "$2" | jq_ 'd.get("error", "no error")'; }

# A damaged chart: every call says so, and the file keeps its bytes.
e=$(error_of ListDepartments '[]')
[[ "$e" == "orgsync: decode: "* ]] && ok=yes || ok="$e"
check "damaged chart answered" "$ok" yes
e=$(error_of CreateDepartment '[{"name":"Eng"}]')
[[ "$e" == "orgsync: decode: "* ]] && ok=yes || ok="$e"
check "damaged chart refuses a change" "$ok" yes
check "damaged chart untouched" "$(cmp -s "$chart" "$tmp/damaged.json" && echo same)" same
check "no copy beside it" "$(ls "$data" | grep -c orgsync)" 1

# With the damaged file moved away the chart opens on the next call: nothing was remembered.
mv "$chart" "$tmp/moved.json"

# A request served for an app charged to cost centre dept_1 before any department exists.
app=$(rpc '{"method":"GetRegisteredApps","args":[]}' | jq_ '[a["id"] for a in d["result"] if a["name"] == "e2e"][0]')
check "ownership set" "$(result SetAppOwnership "[\"$app\",\"emp_2\",\"dept_1\"]" 'r["id"]')" "$app"
out=$(curl -s --max-time 20 -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
  --data-binary '{"model":"plain","messages":[{"role":"user","content":"hi"}]}' "$gw/v1/chat/completions")
check "request served" "$out" 200
report() {  # report <python expression over the chargeback report>
  result GetChargebackReport '[0,0]' "$1"
}
row='next((x for x in (r["byDepartment"] or []) if x.get("costCenter") == "dept_1"), None)'
for _ in $(seq 400); do
  [[ $(report "$row is not None") == True ]] && break
  sleep 0.05
done
check "cost centre before its department" "$(report "($row or {}).get('deptName'), ($row or {}).get('deptId')")" "('dept_1', None)"

# A new chart: one counter for both kinds, the department's id as its cost centre.
check "first department" "$(result CreateDepartment '[{"name":"Eng"}]' 'r["id"], r["costCenter"], r["parentId"]')" "('dept_1', 'dept_1', '')"
check "first employee" "$(result CreateEmployee '[{"email":"A@x.com","departmentId":"dept_1"}]' 'r["id"], r["role"], r["active"]')" \
  "('emp_2', 'employee', True)"
check "file counter" "$(jq_ 'd["counter"]' <"$chart")" 2
check "file mode" "$(stat -c %a "$chart")" 600
check "file times in the local offset" "$(jq_ 'd["departments"]["dept_1"]["createdAt"][-6:]' <"$chart")" "+08:00"
check "duplicate address in another case" "$(error_of CreateEmployee '[{"email":"a@x.com","departmentId":"dept_1"}]')" \
  'email "a@x.com" already registered as employee "emp_2"'
check "report names the department" "$(report "$row['deptName'], $row['deptId']")" "('Eng', 'dept_1')"
check "report names the employee" \
  "$(report 'next(x["email"] for x in r["byEmployee"] if x.get("employeeId") == "emp_2")')" "A@x.com"

# A move under its own child changes nothing.
check "child department" "$(result CreateDepartment '[{"name":"Team","parentId":"dept_1"}]' 'r["id"]')" dept_3
cp "$chart" "$tmp/before-move.json"
check "move under own child" "$(error_of UpdateDepartment '[{"id":"dept_1","parentId":"dept_3"}]')" \
  'cycle detected — cannot reparent "dept_1" under itself'
check "move left the file" "$(cmp -s "$chart" "$tmp/before-move.json" && echo same)" same
check "tree kept" "$(result GetDepartmentTree '[]' '[(n["department"]["id"], [c["department"]["id"] for c in n["children"]]) for n in r]')" \
  "[('dept_1', ['dept_3'])]"

# Only inactive employees still hold a department.
result CreateDepartment '[{"name":"Old"}]' 'r["id"]' >/dev/null
check "old hand" "$(result CreateEmployee '[{"email":"old@x.com","departmentId":"dept_4"}]' 'r["id"]')" emp_5
check "deactivated" "$(result DeactivateEmployee '["emp_5"]' 'r')" None
check "delete with an inactive employee" "$(error_of DeleteDepartment '["dept_4"]')" \
  'department "dept_4" has employee "emp_5" — reassign first'
check "delete with a child" "$(error_of DeleteDepartment '["dept_1"]')" \
  'department "dept_1" has child department "dept_3" — reassign or delete children first'

# The CSV import: the existing address updated with a role in capitals, a new one in a
# department named in another letter case, an unknown department and an empty address.
csv='Email,Name,Department,Role\na@X.com,,dept_1,Team_Lead \nnew@x.com,New Person,TEAM,\nc@x.com,C,nope,\n,Nobody,Eng,\n'
args=$(python3 -c 'import json,sys; print(json.dumps([sys.argv[1].replace("\\n", "\n"), ""]))' "$csv")
check "import outcome" "$(result ImportEmployeesCSV "$args" 'r["created"], r["updated"], r["skipped"], [(x["lineNumber"], x["email"], x["reason"]) for x in r["errorRows"]]')" \
  "(1, 1, 0, [(4, 'c@x.com', 'department \"nope\" not found'), (5, '', 'missing email')])"
check "updated role" "$(result FindEmployeeByEmail '["a@x.com"]' 'r["id"], r["role"], r["email"]')" "('emp_2', 'team_lead', 'A@x.com')"
check "created by name" "$(result FindEmployeeByEmail '["NEW@x.com"]' 'r["departmentId"], r["displayName"], r["role"]')" \
  "('dept_3', 'New Person', 'employee')"
check "empty import skipped" "$(result ImportEmployeesCSV '["",""]' 'r')" "{'created': 0, 'updated': 0, 'skipped': 1, 'errorRows': []}"
check "not found" "$(error_of FindEmployeeByEmail '["nobody@x.com"]')" 'employee with email "nobody@x.com" not found'

# What the chart keeps survives a restart.
kill -TERM "${pids[-1]}"
wait "${pids[-1]}" 2>/dev/null
start_in org org2 || { echo "FAIL: program did not restart"; cat "$tmp/org2.err"; exit 1; }
check "after restart" "$(result ListEmployees '["",false]' 'sorted(e["id"] for e in r)')" "['emp_2', 'emp_5', 'emp_6']"
check "next id after restart" "$(result CreateDepartment '[{"name":"Ops"}]' 'r["id"]')" dept_7

summary
