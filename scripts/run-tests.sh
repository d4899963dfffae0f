#!/usr/bin/env bash
# Runs every test of a configured build directory through CTest (GoogleTest
# binaries, fuzz-corpus replays, node --test suites and process tests).
set -euo pipefail
build=${1:-build}; shift || true
cd "$(dirname "$0")/.."
export KX_TEST_TMP=${KX_TEST_TMP:-$(mktemp -d /tmp/kxtest.XXXXXX)}
log=$(mktemp /tmp/kxtest-log.XXXXXX)
trap 'rm -f "$log"' EXIT
# A test that fails is run once more before it counts: the suites start real
# display and sound servers under full parallel load, and a one-off start-up
# stall must not hide the result of everything else. Both runs are printed,
# and the run ends by naming the tests that passed only on their second run:
# each one is a fault to find, not a pass.
set +e
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --repeat until-pass:2 "$@" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
set -e
python3 - "$log" <<'PY'
import re, sys
text = open(sys.argv[1], encoding="utf-8", errors="replace").read()
# "  12/709 Test  #345: name ......***Failed  1.2 sec" (also Timeout, Exception, Not Run)
failed_once = set(re.findall(r"^\s*\d+/\d+ Test +#\d+: (\S+) \.*\*\*\*", text, re.M))
# Those that failed both runs, from the closing list: "\t 345 - name (Failed)"
closing = text.split("The following tests FAILED:", 1)
still = set(re.findall(r"^\s*\d+ - (\S+) \(", closing[1], re.M)) if len(closing) > 1 else set()
retried = sorted(failed_once - still)
print("retried: " + (", ".join(retried) if retried else "none"))
PY
exit "$status"
