#!/usr/bin/env bash
# Runs each libFuzzer target of a KX_FUZZ build for a while from a copy of its
# seed corpus. Findings (crash-*, leak-*, timeout-*, oom-*, undefined behaviour,
# which the fuzz build makes fatal) land in BUILD/fuzz-artifacts/, never in the
# checkout; each is printed with its report and fails the run. A target without
# a seed corpus (FOO_fuzz_corpus/ beside FOO_fuzz.cpp, holding at least one
# input, a visible file: a .gitkeep alone is none) stops the run before
# anything is fuzzed: started from nothing, a target spends its time finding
# what its seeds would have handed it.
#   scripts/run-fuzzers.sh [BUILD] [SECONDS] [TARGET-REGEX]
set -uo pipefail
build=${1:-build-fuzz}; secs=${2:-30}; only=${3:-}
cd "$(dirname "$0")/.."
build=$(cd "$build" && pwd)
artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
failed=()
targets=$(find "$build" -type f -name 'kxfuzz_*' -perm -u+x | sort)
[ -n "$targets" ] || { echo "run-fuzzers: no kxfuzz_* targets under $build"; exit 1; }
corpus_of() { find framework addons -type d -name "${1}_corpus" | head -n1; }
missing=()
for f in $targets; do
  stem=${f##*/kxfuzz_}
  [[ -z "$only" || "$stem" =~ $only ]] || continue
  corpus=$(corpus_of "$stem")
  if [ -z "$corpus" ]; then
    missing+=("$stem: no folder ${stem}_corpus under framework/ or addons/")
  elif [ -z "$(find "$corpus" -maxdepth 1 -type f ! -name '.*' -print -quit)" ]; then
    missing+=("$stem: $corpus holds no input")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  printf 'run-fuzzers: no seed corpus, nothing fuzzed:\n' >&2
  printf '  %s\n' "${missing[@]}" >&2
  exit 1
fi
for f in $targets; do
  stem=${f##*/kxfuzz_}
  [[ -z "$only" || "$stem" =~ $only ]] || continue
  corpus=$(corpus_of "$stem")
  work=$(mktemp -d)
  cp -r "$corpus"/. "$work"/
  log="$artifacts/$stem.log"
  echo "== $stem (${secs}s)"
  "$f" -max_total_time="$secs" -rss_limit_mb=2048 -timeout=20 -print_final_stats=1 \
    -artifact_prefix="$artifacts/$stem-" "$work" >"$log" 2>&1
  rc=$?
  if [ $rc -ne 0 ] || grep -qE "runtime error:|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)" "$log"; then
    failed+=("$stem")
    echo "!! $stem: finding (exit $rc); report follows, full log in $log"
    # The sanitizer's report and the input that triggered it.
    sed -n '/runtime error:\|==ERROR\|ERROR: libFuzzer\|^SUMMARY/,$p' "$log" | head -n 80
    ls -1 "$artifacts"/"$stem"-* 2>/dev/null | sed 's/^/   artifact: /'
  else
    grep -E "^stat::number_of_executed_units|^Done [0-9]+ runs" "$log" | tr '\n' ' '
    echo
  fi
  rm -rf "$work"
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "run-fuzzers: findings in: ${failed[*]} (inputs in $artifacts; fix, then keep each input in the target's seed corpus under a telling name)"
  exit 1
fi
echo "run-fuzzers: no findings"
