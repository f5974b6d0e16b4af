#!/usr/bin/env bash
# Sets up, builds and starts the application.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${BRINDLECOVE_BUILD_DIR:-$root/build}"
"$root/scripts/setup.sh"
app="$build_dir/BrindlecoveDirect/brindlecove"
if [ -x "$app" ]; then
    exec "$app" "$@"
fi
echo "Everything is built, but the application itself is not built yet."
