#!/usr/bin/env bash
# Installs everything the build, the tests and the benchmarks need, then
# configures and builds the tree. Safe to run again: each step is skipped
# when it is already done.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${BRINDLECOVE_BUILD_DIR:-$root/build}"
venv="$root/.venv"
mlx_version="0.32.4"

log() { printf '[setup] %s\n' "$*"; }

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_debian_packages() {
    local wanted missing=()
    mapfile -t wanted < <(grep -vE '^\s*(#|$)' "$root/scripts/debian-packages.txt")
    for p in "${wanted[@]}"; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$p")
        fi
    done
    if [ ${#missing[@]} -eq 0 ]; then
        log "Debian packages: all present"
        return
    fi
    log "Debian packages: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    as_root apt-get update -q
    as_root apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# install_requirements FILE required|optional
install_requirements() {
    local requirements="$1" kind="$2" stamp
    stamp="$venv/.$(basename "$requirements").sha256"
    [ -f "$requirements" ] || return 0
    local digest
    digest="$(sha256sum "$requirements" | cut -d' ' -f1)"
    [ "$(cat "$stamp" 2>/dev/null)" = "$digest" ] && return 0
    log "installing Python packages of $(basename "$requirements")"
    if "$venv/bin/python" -m pip install -q --disable-pip-version-check -r "$requirements"; then
        printf '%s\n' "$digest" > "$stamp"
    elif [ "$kind" = optional ]; then
        log "optional packages of $(basename "$requirements") are not available; building without them"
    else
        return 1
    fi
}

install_python_env() {
    if [ ! -x "$venv/bin/python" ]; then
        log "creating the project's virtual environment"
        python3 -m venv "$venv"
    fi
    if ! "$venv/bin/python" -c "import mlx.core, importlib.metadata as m; assert m.version('mlx') == '$mlx_version'" 2>/dev/null; then
        log "installing mlx[cpu]==$mlx_version"
        "$venv/bin/python" -m pip install -q --disable-pip-version-check "mlx[cpu]==$mlx_version"
    fi
    # Test oracles and weight import tools that live on PyPI; a stamp of each
    # list skips its step when nothing changed.
    install_requirements "$root/scripts/python-requirements.txt" required
    install_requirements "$root/scripts/python-optional.txt" optional
    "$venv/bin/python" "$root/scripts/swap_blas.py"
}

configure_and_build() {
    if [ ! -f "$build_dir/build.ninja" ]; then
        log "configuring in $build_dir"
        cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            -DBRINDLECOVE_PYTHON="$venv/bin/python" -DBRINDLECOVE_TSAN=ON
    fi
    log "building"
    cmake --build "$build_dir" --parallel "$(nproc)"
}

install_debian_packages
install_python_env
configure_and_build
