#!/usr/bin/env bash
# The alert rules and the dashboard of monitoring/ against real Prometheus tools:
#
#   monitoring_test.sh rules SOURCE_DIR
#     promtool check rules, and promtool test rules (each alert fires in one case, not in another)
#   monitoring_test.sh scrape POWERMON SOURCE_DIR
#     powermon polls its built-in simulated unit (a blown fuse and a low mains voltage held) and
#     serves /metrics from the site file's "http" block; promtool checks the text (lint included),
#     every metric app/README.md lists is there with its unit in its name, a real Prometheus
#     scrapes it with the rules loaded, the critical alarm fires, and every query of the
#     dashboard returns a series.
#   monitoring_test.sh waiting POWERMON SOURCE_DIR
#     a unit that never answers: while powermon waits for the first round, /metrics serves the
#     line's counters (commands sent, replies missed) and powermon_up 0.
set -euo pipefail
case_name=$1
shift

scratch=$(mktemp -d /tmp/powermon-monitoring-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() {
  echo "FAIL ($case_name): $*" >&2
  for f in "$scratch"/*.err "$scratch"/*.log; do
    [ -f "$f" ] && { echo "--- $f" >&2; tail -20 "$f" >&2; }
  done
  exit 1
}
# jq -e that also fails on no input at all.
jqe() {
  local in
  in=$(cat)
  [ -n "$in" ] && jq -e "$@" <<<"$in" >/dev/null 2>&1
}

case "$case_name" in
rules)
  src=$1
  promtool check rules "$src/monitoring/prometheus/powermon-alerts.yml" || fail "promtool check rules"
  (cd "$src/monitoring/prometheus" && promtool test rules powermon-alerts.test.yml) || fail "promtool test rules"
  # Every alert has a test.
  for alert in $(grep -Eo '^ *- alert: [A-Za-z]+' "$src/monitoring/prometheus/powermon-alerts.yml" | awk '{print $3}'); do
    grep -q "alertname: $alert\$" "$src/monitoring/prometheus/powermon-alerts.test.yml" || fail "$alert has no test"
  done
  ;;

scrape)
  pm=$1 src=$2
  "$pm" --simulate --config "$src/tests/monitoring/site.json" --sim-scenario "$src/tests/monitoring/scenario.json" \
    --db "$scratch/pm.db" --events "$scratch/pm.jsonl" --log "$scratch/pm.log" --seconds 120 \
    >"$scratch/pm.out" 2>"$scratch/pm.err" &
  pids+=($!)
  url=""
  for _ in $(seq 100); do
    url=$(jq -r 'select(.event == "http") | .url' "$scratch/pm.jsonl" 2>/dev/null | head -1 || true)
    [ -n "$url" ] && break
    sleep 0.1
  done
  [ -n "$url" ] || fail "the site file's \"http\" served no page"
  for _ in $(seq 300); do
    curl -sf "${url}api/status" | jqe '.rounds >= 2 and ([.alarms[].key] | index("DC_3"))' && break
    sleep 0.1
  done
  curl -sf "${url}metrics" >"$scratch/metrics.txt" || fail "no /metrics"
  grep -q '^powermon_alarm_active{.*key="DC_3".*severity="critical"} 1$' "$scratch/metrics.txt" ||
    fail "no critical alarm in the metrics"
  promtool check metrics <"$scratch/metrics.txt" >"$scratch/promtool.out" 2>&1 || fail "promtool: $(cat "$scratch/promtool.out")"
  [ ! -s "$scratch/promtool.out" ] || fail "promtool has findings: $(cat "$scratch/promtool.out")"

  # The README's table of metrics: | `name` | labels | unit | meaning |. Each one is served, and
  # a unit is the last word of its name (before _total for a counter).
  rows=$(sed -n '/^### The metrics$/,/^### /p' "$src/app/README.md" | grep -E '^\| `powermon_[a-z_]+`' || true)
  [ -n "$rows" ] || fail "app/README.md lists no metrics"
  listed=0
  while IFS='|' read -r _ name _ unit _; do
    name=$(tr -d ' `' <<<"$name")
    unit=$(tr -d ' ' <<<"$unit")
    listed=$((listed + 1))
    grep -Eq "^$name(\{| )" "$scratch/metrics.txt" || fail "$name (listed in app/README.md) is not served"
    grep -q "^# TYPE $name " "$scratch/metrics.txt" || fail "$name has no TYPE"
    case "$unit" in
    volts | amperes | hertz | seconds) [[ $name =~ _${unit}(_total)?$ ]] || fail "$name does not end in its unit $unit" ;;
    -) ;;
    *) fail "$name: unknown unit $unit in app/README.md" ;;
    esac
  done <<<"$rows"
  # And nothing is served that the README does not list.
  for name in $(grep -Eo '^# TYPE powermon_[a-z_]+' "$scratch/metrics.txt" | awk '{print $3}'); do
    grep -q "^| \`$name\` " <<<"$rows" || fail "$name is served but app/README.md does not list it"
  done
  echo "metrics listed and served: $listed"

  # A real Prometheus, with the rules, scraping every second.
  target=${url#http://}
  target=${target%/}
  prom_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cat >"$scratch/prometheus.yml" <<YAML
global:
  scrape_interval: 1s
  evaluation_interval: 1s
rule_files:
  - $src/monitoring/prometheus/powermon-alerts.yml
scrape_configs:
  - job_name: powermon
    static_configs:
      - targets: ["$target"]
YAML
  prometheus --config.file="$scratch/prometheus.yml" --storage.tsdb.path="$scratch/tsdb" \
    --web.listen-address="127.0.0.1:$prom_port" >"$scratch/prometheus.err" 2>&1 &
  pids+=($!)
  api="http://127.0.0.1:$prom_port/api/v1"
  # Until a rate over the last minute has two samples to go on.
  for _ in $(seq 300); do
    curl -sf --data-urlencode 'query=rate(powermon_rounds_total[1m]) > 0' "$api/query" |
      jqe '.data.result | length == 1' && break
    sleep 0.1
  done
  curl -sf --data-urlencode 'query=up{job="powermon"}' "$api/query" | jqe '.data.result[0].value[1] == "1"' ||
    fail "the scrape failed: $(curl -s "$api/targets" | head -c 600)"
  curl -sf "$api/rules" | jqe '[.data.groups[].rules[]] | length == 7 and all(.health == "ok")' ||
    fail "the rules are not all loaded and healthy: $(curl -s "$api/rules" | head -c 600)"
  for _ in $(seq 100); do
    curl -sf --data-urlencode 'query=ALERTS{alertname="PowermonCriticalAlarm", alertstate="firing", key="DC_3"}' "$api/query" |
      jqe '.data.result | length == 1' && break
    sleep 0.1
  done
  curl -sf --data-urlencode 'query=ALERTS{alertname="PowermonCriticalAlarm", alertstate="firing", key="DC_3"}' "$api/query" |
    jqe '.data.result | length == 1' || fail "the blown fuse does not fire PowermonCriticalAlarm"

  # Every query of the dashboard, with its variables as Grafana fills them (all sites), returns
  # a series; and none uses the old family.
  dashboard="$src/monitoring/grafana/powermon-dashboard.json"
  ! grep -q 'powermon_value' "$dashboard" || fail "the dashboard uses powermon_value"
  queries=0
  while IFS= read -r expr; do
    q=${expr//\$instance/.*}
    q=${q//\$__rate_interval/1m}
    queries=$((queries + 1))
    answer=""
    for _ in $(seq 50); do
      answer=$(curl -sf --data-urlencode "query=$q" "$api/query" || true)
      jqe '.status == "success" and (.data.result | length) > 0' <<<"$answer" && break
      sleep 0.2
    done
    jqe '.status == "success" and (.data.result | length) > 0' <<<"$answer" ||
      fail "the dashboard's query returns no series: $expr ($answer)"
  done < <(jq -r '.panels[].targets[].expr' "$dashboard")
  [ "$queries" -gt 10 ] || fail "only $queries dashboard queries found"
  echo "dashboard queries answered: $queries"
  curl -sf "$api/label/instance/values" | jqe ".data | index(\"$target\")" || fail "no instance for the dashboard's site list"
  ;;

waiting)
  pm=$1 src=$2
  "$pm" --simulate --config "$src/tests/monitoring/site.json" --sim-scenario "$src/tests/monitoring/silent-scenario.json" \
    --db "$scratch/pm.db" --events "$scratch/pm.jsonl" --log "$scratch/pm.log" --seconds 60 \
    >"$scratch/pm.out" 2>"$scratch/pm.err" &
  pids+=($!)
  url=""
  for _ in $(seq 100); do
    url=$(jq -r 'select(.event == "http") | .url' "$scratch/pm.jsonl" 2>/dev/null | head -1 || true)
    [ -n "$url" ] && break
    sleep 0.1
  done
  [ -n "$url" ] || fail "the site file's \"http\" served no page"
  # The first reply timeout comes after the site file's 2 s.
  for _ in $(seq 100); do
    curl -sf "${url}metrics" >"$scratch/metrics.txt" || true
    grep -Eq '^powermon_stalls_total [1-9]' "$scratch/metrics.txt" && break
    sleep 0.1
  done
  grep -Eq '^powermon_stalls_total [1-9]' "$scratch/metrics.txt" || fail "no missed reply counted: $(cat "$scratch/metrics.txt")"
  grep -Eq '^powermon_commands_total [1-9]' "$scratch/metrics.txt" || fail "no command counted"
  grep -q '^powermon_up 0$' "$scratch/metrics.txt" || fail "powermon_up is not 0 while waiting"
  grep -Eq '^powermon_site_info\{site="site-1000",model="",version="[^"]+",simulated="true"\} 1$' "$scratch/metrics.txt" ||
    fail "no site info while waiting"
  ! grep -q '^powermon_last_round_timestamp_seconds' "$scratch/metrics.txt" || fail "a last round before the first"
  promtool check metrics <"$scratch/metrics.txt" >"$scratch/promtool.out" 2>&1 || fail "promtool: $(cat "$scratch/promtool.out")"
  [ ! -s "$scratch/promtool.out" ] || fail "promtool has findings: $(cat "$scratch/promtool.out")"
  ;;

*)
  echo "usage: monitoring_test.sh rules SOURCE_DIR | scrape|waiting POWERMON SOURCE_DIR" >&2
  exit 2
  ;;
esac
echo "ok ($case_name)"
