#!/bin/sh
# A copy installed into a temporary prefix stands on its own: no RUNPATH,
# link or installed text names the checkout, its virtual environment or the
# build tree; with the virtual environment hidden (an empty folder mounted
# over it in a private mount namespace) the loader finds every library of
# the program and of the libraries installed with it, and the program
# starts (and, without a display, says so and exits 1).
#
#   install_check.sh <build folder> <source folder> <scratch folder>
set -u
build=$1
source=$2
scratch=$3

fail() { echo "FAIL: $*"; exit 1; }

rm -rf "$scratch"
mkdir -p "$scratch/empty" || fail "cannot make $scratch"
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" > "$scratch/install.log" 2>&1 || { cat "$scratch/install.log"; fail "cmake --install failed"; }

# Every spelling of the places the copy must not need.
venv=$(realpath "$source/.venv" 2>/dev/null) || fail "no virtual environment at $source/.venv"
places="$(realpath "$source") $source $(realpath "$build") $build $venv"
[ -L "$source/.venv" ] && places="$places $source/.venv"

names_a_place() {
    for place in $places; do
        case "$1" in *"$place"*) return 0 ;; esac
    done
    return 1
}

elves=
for file in $(find "$prefix" -type f -o -type l); do
    if [ -L "$file" ]; then
        target=$(readlink "$file")
        names_a_place "$target" && fail "$file links to $target"
        [ -e "$file" ] || fail "$file links to $target, which does not exist"
        continue
    fi
    if head -c 4 "$file" | grep -q "ELF"; then
        elves="$elves $file"
        for path in $(readelf -d "$file" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]/\2/p' | tr ':' ' '); do
            names_a_place "$path" && fail "$file has the search path $path"
            case "$path" in '$ORIGIN'*|/usr/lib/*|/lib/*) ;; *) fail "$file searches $path" ;; esac
        done
    elif grep -Iq . "$file"; then
        for place in $places; do
            grep -Fq "$place" "$file" && fail "$file names $place"
        done
    fi
done
case "$elves" in *"/bin/brindlecove"*) ;; *) fail "no program was installed" ;; esac
case "$elves" in *"/libmlx.so"*) ;; *) fail "libmlx.so was not installed" ;; esac
# Every library libmlx.so loads from its own folder came along.
for needed in $(readelf -d "$prefix"/lib/*/libmlx.so | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    ldd "$venv"/lib/python*/site-packages/mlx/lib/libmlx.so | grep -q "^[[:space:]]*$needed => $venv" || continue
    [ -e "$(dirname "$(ls "$prefix"/lib/*/libmlx.so)")/$needed" ] || fail "$needed, which libmlx.so loads, was not installed"
done
# The notices carry the installed MLX's own licence text.
licence=$(ls "$venv"/lib/python*/site-packages/mlx-*.dist-info/licenses/LICENSE 2>/dev/null | head -1)
[ -n "$licence" ] || fail "MLX's licence text is not in the virtual environment"
notices=$prefix/share/brindlecove/ThirdPartyNotices.txt
python3 -c 'import sys; sys.exit(0 if open(sys.argv[1]).read().strip() in open(sys.argv[2]).read() else 1)' "$licence" "$notices" ||
    fail "the installed notices do not carry MLX's licence"

# With the virtual environment hidden. Mounting needs root (the tests run as root).
unshare -m true 2>/dev/null || { echo "SKIP: no private mount namespace (not root?)"; exit 77; }
unshare -m sh -c '
    scratch=$1; venv=$2; shift 2
    mount --bind "$scratch/empty" "$venv" || exit 3
    [ -z "$(ls -A "$venv")" ] || exit 3
    for file in "$@"; do
        missing=$(ldd "$file" | grep "not found")
        [ -z "$missing" ] || { echo "$file: $missing"; exit 4; }
    done
    env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$scratch/prefix/bin/brindlecove" > "$scratch/run.log" 2>&1
    echo $? > "$scratch/status"
' sh "$scratch" "$venv" $elves
result=$?
[ "$result" -eq 3 ] && fail "could not hide $venv"
[ "$result" -eq 4 ] && fail "a library is not found with the virtual environment hidden"
[ "$result" -eq 0 ] || fail "the hidden run ended with $result"
status=$(cat "$scratch/status")
[ "$status" -eq 1 ] || { cat "$scratch/run.log"; fail "the installed program exited $status without a display (127: a library is missing)"; }
grep -q "no display could be reached" "$scratch/run.log" || { cat "$scratch/run.log"; fail "the installed program did not say why it stopped"; }
echo "PASS: installed at $prefix, nothing of the checkout needed"
