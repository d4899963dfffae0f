#!/usr/bin/env bash
# A missing or empty seed corpus is an error, never a quiet pass: the replay of
# a fuzz target (FUZZ-REPLAY-BINARY, built with fuzz_replay_main.cpp) exits 2
# with a message naming the folder, and scripts/run-fuzzers.sh stops before it
# fuzzes a target that has no corpus.
#   tests/support/fuzz_corpus_refusals.sh FUZZ-REPLAY-BINARY
set -u
bin=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
expect() {  # NAME WANTED-STATUS WANTED-TEXT COMMAND...
  local name=$1 want=$2 text=$3
  shift 3
  local out rc
  out=$("$@" 2>&1)
  rc=$?
  if [ "$rc" -ne "$want" ] || ! grep -qF -- "$text" <<<"$out"; then
    echo "FAIL $name: exit $rc (wanted $want), output:"
    echo "$out" | head -n 20
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}
mkdir "$tmp/empty"
expect "replay of a missing folder" 2 "corpus $tmp/missing does not exist" "$bin" "$tmp/missing"
expect "replay of an empty folder" 2 "corpus folder $tmp/empty holds no input" "$bin" "$tmp/empty"
expect "replay without a corpus" 2 "no corpus given" "$bin"

# A fuzz build whose one target has no seed corpus: the run stops, and the
# target never runs.
mkdir -p "$tmp/build-fuzz"
printf '#!/bin/sh\ntouch "%s/ran"\n' "$tmp" >"$tmp/build-fuzz/kxfuzz_no_such_parser_fuzz"
chmod +x "$tmp/build-fuzz/kxfuzz_no_such_parser_fuzz"
expect "fuzz run of a target without a corpus" 1 "no_such_parser_fuzz: no folder no_such_parser_fuzz_corpus" \
  bash "$root/scripts/run-fuzzers.sh" "$tmp/build-fuzz" 1
if [ -e "$tmp/ran" ]; then
  echo "FAIL the target without a corpus was fuzzed"
  failures=$((failures + 1))
fi
if [ "$failures" -eq 0 ]; then echo "4 passed, 0 failed"; else echo "$((4 - failures)) passed, $failures failed"; fi
[ "$failures" -eq 0 ]
