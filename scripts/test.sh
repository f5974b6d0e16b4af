#!/usr/bin/env bash
# Sets up, builds and runs every test.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${BRINDLECOVE_BUILD_DIR:-$root/build}"
"$root/scripts/setup.sh"
cd "$build_dir"
ctest --output-on-failure --parallel "$(nproc)" --timeout 600 "$@"
# On a processor with AVX-512 the polish, export and road tests run a second
# time on the AVX2 kernels (ours, FFmpeg's and OpenBLAS's), as an AVX2-only
# processor runs them.
if [ $# -eq 0 ] && [ -z "${BRINDLECOVE_KERNELS:-}" ] && grep -qw avx512f /proc/cpuinfo; then
    echo "[test] the polish, export and road tests again with BRINDLECOVE_KERNELS=avx2"
    BRINDLECOVE_KERNELS=avx2 OPENBLAS_CORETYPE="${OPENBLAS_CORETYPE:-Haswell}" \
        ctest --output-on-failure --parallel "$(nproc)" --timeout 600 -L 'polish|export|road'
fi
