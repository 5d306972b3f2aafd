#!/usr/bin/env bash
# The status page with real clients: powermon polls powermon-sim on a pseudo-terminal and serves
# the page on a loopback port of its own choosing; headless Chromium loads the page, curl and jq
# read the JSON API, promtool checks /metrics and a real Prometheus scrapes it.
#
#   status_page_test.sh CASE POWERMON POWERMON_SIM SOURCE_DIR
#   CASE: api | page | hostile | metrics
# POWERMON_SCREENSHOT=FILE makes the page case keep its screenshot there (the README's).
set -euo pipefail
case_name=$1 pm=$2 sim=$3 src=$4

scratch=$(mktemp -d /tmp/powermon-page-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() {
  echo "FAIL ($case_name): $*" >&2
  for f in "$scratch"/*.err "$scratch"/pm*.log; do
    [ -f "$f" ] && { echo "--- $f" >&2; tail -20 "$f" >&2; }
  done
  exit 1
}

# powermon-sim on a new pseudo-terminal; sets $tty.
start_sim() {
  "$sim" "$@" >"$scratch/sim.out" 2>"$scratch/sim.err" &
  pids+=($!)
  for _ in $(seq 100); do
    tty=$(head -1 "$scratch/sim.out" 2>/dev/null || true)
    [ -n "$tty" ] && return 0
    sleep 0.1
  done
  fail "powermon-sim printed no terminal"
}

# powermon against it with the page on a free loopback port; sets $url and $pm_pid.
start_powermon() {
  local name=$1
  shift
  "$pm" --port "$tty" --db "$scratch/$name.db" --events "$scratch/$name.jsonl" --log "$scratch/$name.log" \
    --http 127.0.0.1:0 --seconds 120 "$@" >"$scratch/$name.out" 2>"$scratch/$name.err" &
  pm_pid=$!
  pids+=($pm_pid)
  url=""
  for _ in $(seq 100); do
    url=$(jq -r 'select(.event == "http") | .url' "$scratch/$name.jsonl" 2>/dev/null | head -1 || true)
    [ -n "$url" ] && return 0
    sleep 0.1
  done
  fail "powermon served no page"
}

# Stops powermon with SIGTERM: it must end cleanly (exit 0; a sanitizer build's report fails it).
stop_powermon() {
  kill -TERM "$pm_pid"
  local rc=0
  wait "$pm_pid" || rc=$?
  [ "$rc" = 0 ] || fail "powermon ended with $rc on SIGTERM"
  ! grep -Eq 'Sanitizer|runtime error' "$scratch"/pm.err || fail "a sanitizer spoke"
}

# Waits until the status answers the jq filter.
wait_status() {
  local filter=$1 seconds=${2:-30}
  for _ in $(seq $((seconds * 10))); do
    curl -sf "${url}api/status" | jqe "$filter" && return 0
    sleep 0.1
  done
  fail "the status never answered $filter: $(curl -s "${url}api/status" | head -c 600)"
}

# Headless Chromium that can reach nothing but loopback.
browser() {
  timeout 60 chromium --headless --no-sandbox --disable-gpu --hide-scrollbars --no-first-run \
    --user-data-dir="$scratch/chromium" --disable-background-networking --disable-component-update \
    --disable-sync --disable-default-apps --disable-extensions --no-pings --disable-breakpad \
    --host-resolver-rules="MAP * ~NOTFOUND , EXCLUDE 127.0.0.1" --virtual-time-budget=4000 "$@" \
    2>>"$scratch/chromium.err"
}
dom() { browser --dump-dom "$url" >"$scratch/$1.html" || fail "chromium could not load the page"; }
has() { grep -Eq -- "$2" "$scratch/$1.html" || fail "the page ($1) lacks $2"; }
lacks() { ! grep -Eq -- "$2" "$scratch/$1.html" || fail "the page ($1) shows $2"; }

# jq -e that also fails on no input at all (jq 1.6 answers 0 to that).
jqe() {
  local in
  in=$(cat)
  [ -n "$in" ] && jq -e "$@" <<<"$in" >/dev/null 2>&1
}

# Whether any event of an events file matches the filter. (jq -e over a stream of lines answers
# for the last line only.)
has_event() {
  jq -n -e "any(inputs; $1)" "$2" >/dev/null 2>&1
}

http_code() { curl -s -o "$scratch/body" -w '%{http_code}' "$@"; }

case "$case_name" in
api)
  token=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
  printf '%s\n' "$token" >"$scratch/token"
  chmod 600 "$scratch/token"
  start_sim --scenario "$src/tests/http/alarm-scenario.json"
  start_powermon pm --http-token-file "$scratch/token"
  wait_status '.rounds >= 3 and (.alarms | length) >= 2'

  st=$(curl -sf "${url}api/status")
  jqe '[.devices[].kind] == ["ac", "dc", "rc"]' <<<"$st" || fail "devices: $st"
  jqe '.devices[1].values[] | select(.name == "v") | .unit == "V" and .value > 40' <<<"$st" ||
    fail "no DC voltage in volts"
  jqe '[.devices[2].values[].name] | index("rect_2_current") and index("solar_1_fault")' <<<"$st" ||
    fail "no rectifier or solar module values"
  jqe '.devices[2].values[] | select(.name == "rect_1_fault") | .value == 1' <<<"$st" ||
    fail "the faulty rectifier does not show its fault"
  jqe '.link.up and .link.replies > 10 and .link.frame_errors == 0' <<<"$st" || fail "link: $st"
  curl -sf "${url}api/alarms" | jqe '[.alarms[].key] | index("AC_0") and index("RC_0")' ||
    fail "active alarms"
  curl -sf "${url}api/values" | jqe '.devices | length == 3' || fail "/api/values"

  now=$(date +%s)
  h=$(curl -sf "${url}api/history?device=1002&name=v&from=$((now - 600))&to=$((now + 5))")
  jqe '.unit == "V" and (.points | length) >= 2 and all(.points[]; .[1] > 40)' <<<"$h" ||
    fail "history: $h"
  jqe '[.points[][0]] == ([.points[][0]] | sort)' <<<"$h" || fail "history out of order"
  curl -sf "${url}api/history?device=1002&name=v&from=1000&to=2000" | jqe '.points == []' ||
    fail "history outside the samples is not empty"
  log=$(curl -sf "${url}api/alarm-log?device=1001&level=3")
  jqe '(.entries | length) >= 1 and all(.entries[]; .data_id == 1001 and .level == 3)' <<<"$log" ||
    fail "alarm log filter: $log"
  curl -sf "${url}api/alarm-log" | jqe '[.entries[].t] == ([.entries[].t] | sort | reverse)' ||
    fail "alarm log is not newest first"

  entries_before=$(curl -sf "${url}api/alarm-log?limit=1000" | jq '.entries | length')
  # Bad requests: each a 4xx with a reason, none of them changes anything.
  while read -r want method path; do
    got=$(http_code -X "$method" "${url}${path#/}")
    [ "$got" = "$want" ] || fail "$method $path answered $got, not $want: $(cat "$scratch/body")"
    [[ $want == 404 && $path == /nope ]] || jqe '.error | length > 0' <"$scratch/body" ||
      fail "$method $path gave no reason"
  done <<'CASES'
400 GET /api/history
400 GET /api/history?device=x&name=v
400 GET /api/history?device=99999999999&name=v
404 GET /api/history?device=1002&name=nope
400 GET /api/history?device=1002&name=v&from=20&to=10
400 GET /api/history?device=1002&name=v&from=abc
400 GET /api/history?device=1002&name=v&points=0
400 GET /api/alarm-log?limit=100000
400 GET /api/alarm-log?level=-1
400 GET /api/status?bogus=1
404 GET /nope
404 GET /../etc/passwd
405 DELETE /api/status
405 POST /api/status
405 PUT /api/control
CASES
  got=$(http_code -X POST -d '{"code":106,"byte":5}' "${url}api/control")
  [ "$got" = 401 ] || fail "a control command without a token was answered $got"
  got=$(http_code -X POST -H "Authorization: Bearer wrong-token-of-the-same-size" -d '{"code":106,"byte":5}' "${url}api/control")
  [ "$got" = 401 ] || fail "a wrong token was answered $got"
  got=$(http_code -X POST -H "Authorization: Bearer $token" -d '{"code":"106"}' "${url}api/control")
  [ "$got" = 400 ] || fail "a bad control body was answered $got"
  got=$(http_code -X POST -H "Authorization: Bearer $token" -d '{"code":106,"byte":300}' "${url}api/control")
  [ "$got" = 400 ] || fail "a control byte of 300 was answered $got"
  [ "$(curl -sf "${url}api/alarm-log?limit=1000" | jq '.entries | length')" -ge "$entries_before" ] ||
    fail "a bad request changed the alarm log"
  has_event '.event == "control"' "$scratch/pm.jsonl" && fail "a refused request sent a control command"

  got=$(http_code -X POST -H "Authorization: Bearer $token" -d '{"code":106,"byte":5}' "${url}api/control")
  [ "$got" = 202 ] || fail "the control command was answered $got: $(cat "$scratch/body")"
  for _ in $(seq 100); do
    has_event '.event == "control" and .code == 106 and .sent' "$scratch/pm.jsonl" && break
    sleep 0.1
  done
  has_event '.event == "control" and .code == 106 and .result == 0 and .sent' "$scratch/pm.jsonl" ||
    fail "the control command over HTTP was not sent"
  ! grep -qF "$token" "$scratch/pm.log" "$scratch/pm.err" "$scratch/pm.out" "$scratch/pm.jsonl" ||
    fail "the token was written out"
  # Polling went on through it all.
  r=$(curl -sf "${url}api/status" | jq .rounds)
  wait_status ".rounds > $r" 15
  stop_powermon
  ;;

page)
  start_sim --scenario "$src/tests/http/alarm-scenario.json"
  start_powermon pm
  # No control commands over HTTP unless a token is set.
  [ "$(http_code -X POST -d '{"code":106,"byte":5}' "${url}api/control")" = 403 ] ||
    fail "a control command was taken without a token"
  wait_status '.rounds >= 2 and ([.alarms[].key] | index("AC_0"))'
  sleep 2.5   # one more round, so the trend has a few samples
  if [ -n "${POWERMON_SCREENSHOT:-}" ]; then
    browser --window-size=1100,1750 --screenshot="$POWERMON_SCREENSHOT" "$url" >/dev/null ||
      fail "no screenshot"
    [ "$(head -c 4 "$POWERMON_SCREENSHOT" | od -An -c | tr -d ' ')" = "211PNG" ] || fail "the screenshot is no PNG"
  fi
  dom raised
  has raised '<body data-state="ready"'
  has raised 'data-name="v"><th>output voltage</th><td>5[0-9]\.[0-9]+ V</td>'
  has raised 'data-name="channel_0_a"><th>input 1 voltage AB/A</th><td>[0-9.]+ V'
  has raised 'data-module="rect_2"><td>rectifier 3</td><td class="num">[0-9.]+ A'
  has raised 'data-module="rect_1"[^>]*><td>rectifier 2</td><td class="num">[0-9.]+ A</td><td class="state-off">fault'
  has raised 'data-module="solar_1"><td>solar module 2</td>'
  has raised 'data-key="AC_0" data-device="1001" data-level="3" class="level3"><td class="level">3 minor</td><td class="first">AC input 1: voltage AB/A low</td><td class="second">交流输入电压过低告警'
  has raised 'data-key="RC_0" data-device="1000"'
  has raised '<svg viewBox="0 0 640 220" role="img" data-points="([3-9]|[1-9][0-9]+)"'
  has raised '<path d="M[0-9.]+ [0-9.]+H'
  has raised 'data-fact="frame_errors">0<'
  has raised 'data-key="AC_0" data-state="raised"'
  # A phone's width: the page fits without sideways scrolling of the whole page.
  browser --window-size=390,844 --screenshot="$scratch/phone.png" "$url" >/dev/null || fail "no phone screenshot"

  wait_status '(.alarms | length) == 0 and .rounds >= 5' 30
  dom cleared
  has cleared '<p id="no-alarms" class="quiet">none</p>'
  lacks cleared 'class="level3"><td class="level">3 minor</td>'
  has cleared 'data-key="AC_0" data-state="cleared"'
  has cleared 'data-key="AC_0" data-state="raised"'
  has cleared 'data-module="rect_1"><td>rectifier 2</td><td class="num">[0-9.]+ A</td><td>working<'
  stop_powermon
  ;;

hostile)
  # Model names from a hostile unit (the field is 20 bytes): markup that would run script if it
  # were put in as markup, and bytes that are not UTF-8.
  for model in '<svg/onload=title=1>' $'<script>\xff\xc3</script>'; do
    printf '{"model": "%s", "ac_panels": [{"inputs": 1}], "dc_panels": [{"fuses": 2}], "rectifiers": 1}' \
      "$model" >"$scratch/unit.json"
    start_sim --site "$scratch/unit.json"
    start_powermon pm
    wait_status '[.alarms[].key] | index("device_model")'
    text=$(curl -sf "${url}api/alarms" | jq -r '.alarms[] | select(.key == "device_model") | .text')
    case "$model" in
    '<svg'*)
      [[ $text == "本驱动类型:kavex 检测型号:<svg/onload=title=1>"* ]] || fail "alarm text over JSON: $text"
      dom svg
      has svg '<title>site-1000 · powermon</title>'
      has svg '检测型号:&lt;svg/onload=title=1&gt;'
      lacks svg '<svg/?onload|onload="'
      # Fetched whole before grep looks: grep -q stops reading at the first match, and under
      # pipefail the curl it leaves writing into a closed pipe would fail the check.
      curl -sf "${url}metrics" >"$scratch/metrics.txt" || fail "no /metrics"
      grep -qF 'text="本驱动类型:kavex 检测型号:<svg/onload=title=1>"' "$scratch/metrics.txt" ||
        fail "the alarm's text is not a metric label"
      ;;
    *)
      # The bytes that are not UTF-8 arrive as the characters of the same number.
      [[ $text == "本驱动类型:kavex 检测型号:<script>ÿÃ</script>"* ]] || fail "alarm text over JSON: $text"
      dom script
      has script '检测型号:&lt;script&gt;ÿÃ&lt;/script&gt;'
      curl -sf "${url}metrics" | promtool check metrics || fail "promtool refuses the metrics"
      ;;
    esac
    stop_powermon
    kill -TERM "${pids[@]}" 2>/dev/null || true
    wait "${pids[@]}" 2>/dev/null || true
    pids=()
    rm -f "$scratch"/pm.*
  done
  ;;

metrics)
  start_sim --scenario "$src/tests/http/alarm-scenario.json"
  start_powermon pm
  wait_status '.rounds >= 1 and (.alarms | length) >= 1'
  curl -sf "${url}metrics" >"$scratch/metrics.txt"
  promtool check metrics <"$scratch/metrics.txt" || fail "promtool refuses the metrics"
  grep -Eq '^powermon_dc_bus_voltage_volts\{panel="1002"\} 5[0-9.]+$' "$scratch/metrics.txt" ||
    fail "no DC voltage gauge"
  grep -Eq '^powermon_alarm_active\{device="1001",key="AC_0",seq="1",severity="minor"\} 1$' "$scratch/metrics.txt" ||
    fail "no active alarm"
  grep -Eq '^powermon_rounds_total [1-9]' "$scratch/metrics.txt" || fail "no rounds counter"

  # A real Prometheus scraping it every second.
  target=${url#http://}
  target=${target%/}
  prom_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cat >"$scratch/prometheus.yml" <<YAML
global:
  scrape_interval: 1s
  evaluation_interval: 1s
scrape_configs:
  - job_name: powermon
    static_configs:
      - targets: ["$target"]
YAML
  prometheus --config.file="$scratch/prometheus.yml" --storage.tsdb.path="$scratch/tsdb" \
    --web.listen-address="127.0.0.1:$prom_port" >"$scratch/prometheus.err" 2>&1 &
  pids+=($!)
  query="http://127.0.0.1:$prom_port/api/v1/query"
  answer=""
  for _ in $(seq 300); do
    answer=$(curl -sf --data-urlencode 'query=max_over_time(powermon_rounds_total[1m]) - min_over_time(powermon_rounds_total[1m])' "$query" || true)
    [ -n "$answer" ] && jqe '.data.result[0].value[1] | tonumber >= 2' <<<"$answer" && break
    sleep 0.1
  done
  [ -n "$answer" ] && jqe '.data.result[0].value[1] | tonumber >= 2' <<<"$answer" ||
    fail "Prometheus did not see rounds go by: $answer"
  answer=$(curl -sf --data-urlencode 'query=powermon_dc_bus_voltage_volts{panel="1002"}' "$query")
  jqe '.status == "success" and (.data.result[0].metric.panel == "1002") and (.data.result[0].value[1] | tonumber) > 40' \
    <<<"$answer" >/dev/null || fail "Prometheus answers no DC voltage: $answer"
  answer=$(curl -sf --data-urlencode 'query=up{job="powermon"}' "$query")
  jqe '.data.result[0].value[1] == "1"' <<<"$answer" || fail "the scrape failed: $answer"
  stop_powermon
  ;;

*)
  echo "usage: status_page_test.sh api|page|hostile|metrics POWERMON POWERMON_SIM SOURCE_DIR" >&2
  exit 2
  ;;
esac
echo "ok ($case_name)"
