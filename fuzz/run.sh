#!/bin/sh
# Runs libFuzzer targets built by `make fuzz` for a number of seconds each, one after another.
# Usage: fuzz/run.sh SECONDS [TARGET...]   (targets by corpus name, e.g. manifest; default all)
# Each target starts from a working copy of its committed corpus in build/fuzz/work/<target>
# (new inputs accumulate there, the committed corpus is not touched); crashes and other findings
# are written to build/fuzz/artifacts/<target>/ and the log to build/fuzz/logs/<target>.log.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:?usage: fuzz/run.sh SECONDS [TARGET...]}
shift
[ $# -gt 0 ] || set -- $(ls "$root/fuzz/corpus")
status=0
for target in "$@"; do
  binary="$root/build/fuzz/fuzz/${target}_fuzz"
  [ -x "$binary" ] || { echo "missing $binary (run make fuzz)" >&2; exit 1; }
  work="$root/build/fuzz/work/$target"
  artifacts="$root/build/fuzz/artifacts/$target"
  mkdir -p "$work" "$artifacts" "$root/build/fuzz/logs"
  cp -n "$root/fuzz/corpus/$target"/* "$work"/ 2>/dev/null || true
  if "$binary" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$artifacts/" \
       "$work" >"$root/build/fuzz/logs/$target.log" 2>&1; then
    echo "$target: ok ($(grep -E '^stat::number_of_executed_units' "$root/build/fuzz/logs/$target.log" | awk '{print $2}') runs," \
         "$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$root/build/fuzz/logs/$target.log" | tail -n 1))"
  else
    echo "$target: FAILED, see build/fuzz/logs/$target.log and $artifacts" >&2
    status=1
  fi
done
exit $status
