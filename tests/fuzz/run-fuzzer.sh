#!/bin/sh
# Runs one libFuzzer target for a fixed time from generated seeds.
# Usage: run-fuzzer.sh <seed writer> <kind> <fuzzer> <seconds>
set -eu
seeds=$1 kind=$2 fuzzer=$3 seconds=$4
work=$(mktemp -d "${TMPDIR:-/tmp}/fuzz-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$seeds" "$kind" "$work/corpus"
mkdir "$work/artifacts"
if ! "$fuzzer" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -max_len=65536 \
        -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus"; then
    for crash in "$work"/artifacts/*; do
        [ -e "$crash" ] || continue
        echo "crasher: $crash ($(od -An -tx1 "$crash" | head -c 600))"
        keep="${TMPDIR:-/tmp}/fuzz-crash-$kind-$(basename "$crash")"
        cp "$crash" "$keep" && echo "kept as $keep"
    done
    exit 1
fi
