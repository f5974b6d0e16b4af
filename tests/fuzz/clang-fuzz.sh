#!/bin/sh
# Compiler and linker launcher of the libFuzzer targets that use the
# project's libraries: runs clang in place of the project's compiler, with the
# command line CMake made for that compiler (the target's own flags, include
# folders and libraries), adding libFuzzer's instrumentation and the
# sanitizers when compiling and their runtimes when linking.
# Usage: clang-fuzz.sh compile|link <clang++> <project compiler> <arguments...>
set -eu
mode=$1 clangxx=$2
shift 3
case $mode in
compile)
    # Later flags win: -O1 keeps the fuzzer fast and its reports readable.
    if command -v ccache >/dev/null 2>&1; then
        exec ccache "$clangxx" "$@" -O1 -g -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined \
            -Wno-unknown-warning-option
    fi
    exec "$clangxx" "$@" -O1 -g -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined \
        -Wno-unknown-warning-option
    ;;
link)
    exec "$clangxx" "$@" -fsanitize=fuzzer,address,undefined
    ;;
esac
echo "clang-fuzz.sh: unknown mode $mode" >&2
exit 2
