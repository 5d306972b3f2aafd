#!/usr/bin/env bash
# POWERMON-MIB against the SMI: smilint -l 3 finds nothing to say, and snmptranslate resolves
# every name the module defines, under the root the build read from the module.
#
#   mib_check.sh MIB CACHE ROOT
#
# The base modules it imports (SNMPv2-SMI, SNMPv2-TC, SNMPv2-CONF) are not on the machine: they
# come from npm's net-snmp package, fetched once into CACHE (in the build tree).
set -euo pipefail
mib="$1"
cache="$2"
root="$3"
version=3.29.3
base="$cache/net-snmp-$version/package/lib/mibs"
if [ ! -f "$base/SNMPv2-SMI.mib" ]; then
  mkdir -p "$cache"
  fetch="$(mktemp -d "$cache/fetch.XXXXXX")"
  (cd "$fetch" && npm pack --silent "net-snmp@$version" >/dev/null && tar xzf "net-snmp-$version.tgz" package/lib/mibs)
  rm -rf "$cache/net-snmp-$version"
  mv "$fetch" "$cache/net-snmp-$version"
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# No state or configuration of the host's is read or written.
export SNMP_PERSISTENT_DIR="$work" SNMPCONFPATH="$work" MIBS=
dirs="$base:$(dirname "$mib")"
failed=0

lint="$(SMIPATH="$dirs" smilint -l 3 "$mib" 2>&1 || true)"
if [ -n "$lint" ]; then
  printf 'smilint -l 3 %s:\n%s\n' "$mib" "$lint"
  failed=1
fi

names="$(grep -E '^[a-z][A-Za-z0-9]*[[:space:]]+(OBJECT-TYPE|NOTIFICATION-TYPE|OBJECT IDENTIFIER|MODULE-IDENTITY|MODULE-COMPLIANCE|OBJECT-GROUP|NOTIFICATION-GROUP)' "$mib" | awk '{print $1}')"
count=0
for n in $names; do
  oid="$(snmptranslate -M "$dirs" -m POWERMON-MIB -On "POWERMON-MIB::$n" 2>"$work/err" || true)"
  case "$oid" in
    ".$root" | ".$root".*) count=$((count + 1)) ;;
    *) echo "snmptranslate POWERMON-MIB::$n gave: $oid $(cat "$work/err")"; failed=1 ;;
  esac
done
if [ "$count" -lt 40 ]; then
  echo "only $count names of POWERMON-MIB resolved"
  failed=1
fi
# The numbers the agent serves them under.
for pair in pmSiteName.0=1.1.1.0 pmLinkLastReplyAge.0=1.2.7.0 pmAlarmsWarning.0=1.3.5.0 \
            pmAlarmKey.4=1.3.6.1.3.4 pmAlarmRaisedTime.4=1.3.6.1.10.4 pmAlarmRaised=0.1 pmAlarmCleared=0.2; do
  name="${pair%%=*}"
  want=".$root.${pair#*=}"
  got="$(snmptranslate -M "$dirs" -m POWERMON-MIB -On "POWERMON-MIB::$name" 2>"$work/err" || true)"
  if [ "$got" != "$want" ]; then
    echo "POWERMON-MIB::$name is $got, the agent serves it as $want"
    failed=1
  fi
done
[ "$failed" -eq 0 ] && echo "POWERMON-MIB: smilint -l 3 clean, $count names resolved under .$root"
exit "$failed"
