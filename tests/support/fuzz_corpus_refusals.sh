#!/usr/bin/env bash
# A missing or empty seed corpus is an error, never a quiet pass: the replay of
# a fuzz target (FUZZ-REPLAY-BINARY, built with fuzz_replay_main.cpp) exits 2
# with a message naming the folder, and scripts/run-fuzzers.sh stops before it
# fuzzes a target that has no corpus. A folder that holds only hidden files
# (the .gitkeep that keeps an empty folder in git) is empty.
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
mkdir "$tmp/empty" "$tmp/hidden-only"
touch "$tmp/hidden-only/.gitkeep"
printf 'x' >"$tmp/hidden-only/.seed"
mkdir "$tmp/hidden-only/subfolder"
expect "replay of a missing folder" 2 "corpus $tmp/missing does not exist" "$bin" "$tmp/missing"
expect "replay of an empty folder" 2 "corpus folder $tmp/empty holds no input" "$bin" "$tmp/empty"
expect "replay of a folder holding only hidden files and a folder" 2 "corpus folder $tmp/hidden-only holds no input" \
  "$bin" "$tmp/hidden-only"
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

# The same with a corpus folder that holds only .gitkeep. The script finds the
# corpora under the checkout it lives in: a copy of it in a checkout of its own
# sees only this one.
mkdir -p "$tmp/checkout/scripts" "$tmp/checkout/framework/gitkeep_only_fuzz_corpus" "$tmp/checkout/addons" \
  "$tmp/checkout/build-fuzz"
cp "$root/scripts/run-fuzzers.sh" "$tmp/checkout/scripts/"
touch "$tmp/checkout/framework/gitkeep_only_fuzz_corpus/.gitkeep"
printf '#!/bin/sh\ntouch "%s/ran-gitkeep"\n' "$tmp" >"$tmp/checkout/build-fuzz/kxfuzz_gitkeep_only_fuzz"
chmod +x "$tmp/checkout/build-fuzz/kxfuzz_gitkeep_only_fuzz"
expect "fuzz run of a target whose corpus holds only .gitkeep" 1 \
  "gitkeep_only_fuzz: framework/gitkeep_only_fuzz_corpus holds no input" \
  bash "$tmp/checkout/scripts/run-fuzzers.sh" "$tmp/checkout/build-fuzz" 1
if [ -e "$tmp/ran-gitkeep" ]; then
  echo "FAIL the target whose corpus holds only .gitkeep was fuzzed"
  failures=$((failures + 1))
fi
total=8  # the six expectations and the two never-fuzzed checks
if [ "$failures" -eq 0 ]; then echo "$total passed, 0 failed"; else echo "$((total - failures)) passed, $failures failed"; fi
[ "$failures" -eq 0 ]
