#!/usr/bin/env bash
# Runs every fuzz target (or those named) for SECONDS each.
#   tests/fuzz/run.sh SECONDS [target ...]
# Targets are built by tests/fuzz/build.sh into build-fuzz/ (TESSUL_FUZZ_OUT).
# With libFuzzer: mutates from the seeds and the corpus kept in
# build-fuzz/corpus/<target>; any crash, sanitizer report, timeout (10 s per
# input) or out-of-memory (2 GB) is a finding, saved in build-fuzz/artifacts/.
# Without it (replay build): runs the seeds and the kept crashers once.
# Either way the kept crashers of tests/fuzz/crashers/<target>/ are replayed.
# Prints one line per target with its executions; exits non-zero on a finding.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
out="${TESSUL_FUZZ_OUT:-$root/build-fuzz}"
seconds="${1:?usage: run.sh SECONDS [target ...]}"
shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(pegs xsec formfactor msnew spin spectrum phsp)

rm -rf "$out/seeds"
python3 "$here/make_seeds.py" "$out/seeds" || exit 2
kind=replay
"$out/fuzz_spectrum" -help=1 >/dev/null 2>&1 && kind=libfuzzer

status=0
for t in "${targets[@]}"; do
    bin="$out/fuzz_$t"
    crashers="$here/crashers/$t"
    mkdir -p "$out/corpus/$t" "$out/artifacts/$t" "$crashers"
    log="$out/artifacts/$t/last.log"
    if [ "$kind" = libfuzzer ]; then
        # Kept crashers first: each must now run clean.
        if [ -n "$(ls -A "$crashers")" ]; then
            "$bin" -runs=0 "$crashers"/* >"$log.crashers" 2>&1 || { echo "$t: a kept crasher fails again"; tail -30 "$log.crashers"; status=1; }
        fi
        "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
            -artifact_prefix="$out/artifacts/$t/" "$out/corpus/$t" "$out/seeds/$t" >"$log" 2>&1
        rc=$?
        execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$')
        rate=$(grep -o 'exec/s: *[0-9]*' "$log" | tail -1 | grep -o '[0-9]*$')
        echo "fuzz $t: ${execs:-0} executions in ${seconds} s (${rate:-0}/s), exit $rc"
        if [ $rc -ne 0 ]; then
            status=1
            grep -E 'ERROR|SUMMARY|runtime error|check failed|unexpected failure|Test unit written' "$log" | head -20
        fi
    else
        "$bin" "$out/seeds/$t" "$crashers" >"$log" 2>&1
        rc=$?
        echo "replay $t: $(tail -1 "$log"), exit $rc"
        [ $rc -eq 0 ] || { status=1; tail -30 "$log"; }
    fi
done
exit $status
