#!/usr/bin/env bash
# Runs each libFuzzer target of a KX_FUZZ build for a few seconds from its seed corpus.
set -euo pipefail
build=${1:-build-fuzz}; secs=${2:-30}
cd "$(dirname "$0")/.."
status=0
for f in $(find "$build" -type f -name 'kxfuzz_*' -perm -u+x); do
  stem=${f##*/kxfuzz_}
  corpus=$(find framework addons -type d -name "${stem}_corpus" | head -n1)
  work=$(mktemp -d)
  [ -n "$corpus" ] && cp -r "$corpus"/. "$work"/
  echo "== $stem (${secs}s)"
  "$f" -max_total_time="$secs" -rss_limit_mb=2048 "$work" 2>&1 | tail -n 3 || status=1
  rm -rf "$work"
done
exit $status
