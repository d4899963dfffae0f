#!/usr/bin/python3
"""Matches a painter log with a decoder log and prints the latency figures.

  latency_report.py DRAWN_LOG DECODED_LOG [--skip-ms 1000] [--json]

Both logs have one "counter monotonic_ns" line per picture (CLOCK_MONOTONIC).
Each decoded picture is matched with the latest drawing of the same counter
at or before it (the 16-bit counter wraps after 36 minutes at 30 per
second); only the first decoded picture of each drawing counts, so a picture
captured twice is counted once. Pictures decoded within --skip-ms of the
first decoded picture are left out (decoder start-up).

The painter logs a drawing once the server's answer to a round trip after
it is back; on a busy machine that can come after the picture was already
grabbed, encoded and decoded (the server served the capturer first, or the
painter was not scheduled). A picture decoded up to a second before its
drawing was logged, with no drawing of its counter before, is matched with
it: it counts among the distinct pictures ("logged_after_decode" says how
many) but gives no latency, its drawing time not being known.
"""

import argparse
import bisect
import json
import sys


def read_log(path):
    """(counter, monotonic_ns) pairs of a log's complete lines: a writer
    that still runs may be half-way through its last line."""
    out = []
    with open(path) as f:
        for line in f:
            if not line.endswith("\n"):
                break
            parts = line.split()
            if len(parts) == 2:
                try:
                    out.append((int(parts[0]), int(parts[1])))
                except ValueError:
                    pass
    return out


def percentile(sorted_values, p):
    if not sorted_values:
        return None
    k = (len(sorted_values) - 1) * p / 100.0
    lo = int(k)
    hi = min(lo + 1, len(sorted_values) - 1)
    return sorted_values[lo] + (sorted_values[hi] - sorted_values[lo]) * (k - lo)


LOGGED_LATE_NS = 1000000000


def match(drawn, decoded, skip_ns=0):
    """Latencies in ms of the first decoding of each drawing, and counts."""
    latencies, unmatched, distinct, _ = match_counts(drawn, decoded, skip_ns)
    return latencies, unmatched, distinct


def match_counts(drawn, decoded, skip_ns=0):
    """As match, and how many drawings were logged after their first decoding."""
    by_counter = {}
    for c, t in drawn:
        by_counter.setdefault(c, []).append(t)
    for times in by_counter.values():
        times.sort()
    seen = set()
    latencies = []
    unmatched = logged_late = 0
    start = decoded[0][1] if decoded else 0
    for c, t in decoded:
        times = by_counter.get(c)
        i = bisect.bisect_right(times, t) - 1 if times else -1
        if i < 0 and times and times[0] - t <= LOGGED_LATE_NS:
            i = 0
        if i < 0:
            unmatched += 1
            continue
        key = (c, times[i])
        if key in seen:
            continue
        seen.add(key)
        if times[i] > t:
            logged_late += 1
        elif t - start >= skip_ns:
            latencies.append((t - times[i]) / 1e6)
    return latencies, unmatched, len(seen), logged_late


def report(drawn, decoded, skip_ms=1000.0):
    lat, unmatched, distinct, logged_late = match_counts(drawn, decoded, int(skip_ms * 1e6))
    s = sorted(lat)
    return {
        "drawn": len(drawn),
        "decoded": len(decoded),
        "distinct_matched": distinct,
        "matched": len(s),
        "unmatched": unmatched,
        "logged_after_decode": logged_late,
        "median_ms": percentile(s, 50),
        "p95_ms": percentile(s, 95),
        "min_ms": s[0] if s else None,
        "max_ms": s[-1] if s else None,
    }


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("drawn")
    p.add_argument("decoded")
    p.add_argument("--skip-ms", type=float, default=1000.0)
    p.add_argument("--json", action="store_true")
    a = p.parse_args(argv)
    r = report(read_log(a.drawn), read_log(a.decoded), a.skip_ms)
    if a.json:
        print(json.dumps(r))
    else:
        fmt = lambda v: "-" if v is None else "%.1f" % v  # noqa: E731
        print("drawn %d, decoded %d, matched %d (distinct drawings seen %d, unmatched decodes %d)"
              % (r["drawn"], r["decoded"], r["matched"], r["distinct_matched"], r["unmatched"]))
        print("latency ms: median %s, p95 %s, min %s, max %s"
              % (fmt(r["median_ms"]), fmt(r["p95_ms"]), fmt(r["min_ms"]), fmt(r["max_ms"])))
    return 0 if r["matched"] else 1


if __name__ == "__main__":
    sys.exit(main())
