#!/usr/bin/env python3
"""Point MLX's bundled BLAS/LAPACK at Debian's multi-threaded OpenBLAS.

The mlx wheel ships single-threaded reference BLAS and LAPACK next to
libmlx.so and finds them through its RPATH. We read libmlx.so's NEEDED
entries, keep the stock libraries under "stock/" (the benchmark and the
parity test compare against them) and put links to OpenBLAS in their
place. OpenBLAS's own libopenblas.so.0 is linked there too: the BLAS
wrappers find it through $ORIGIN, which is the folder of the link, and
without it the system-wide alternative (possibly the serial or OpenMP
build) would be used. Finally ldd must show that libmlx.so loads the
pthread OpenBLAS. Running it again changes nothing.
"""
import glob
import os
import pathlib
import subprocess
import sys
import sysconfig

PREFIX = "[swap_blas]"


def openblas_dir() -> pathlib.Path | None:
    multiarch = sysconfig.get_config_var("MULTIARCH")
    candidates = [f"/usr/lib/{multiarch}/openblas-pthread"] if multiarch else []
    candidates += sorted(glob.glob("/usr/lib/*/openblas-pthread"))
    for candidate in candidates:
        path = pathlib.Path(candidate)
        if (path / "libblas.so.3").exists():
            return path
    return None


def needed(lib: pathlib.Path) -> list[str]:
    out = subprocess.run(["readelf", "-d", str(lib)], check=True, capture_output=True, text=True).stdout
    names = []
    for line in out.splitlines():
        if "(NEEDED)" in line and "[" in line:
            names.append(line.split("[", 1)[1].rstrip("]").strip())
    return names


def resolved(lib: pathlib.Path) -> dict[str, str]:
    """What the dynamic loader picks for each dependency, as real paths."""
    out = subprocess.run(["ldd", str(lib)], check=True, capture_output=True, text=True).stdout
    result = {}
    for line in out.splitlines():
        if "=>" not in line:
            continue
        name, _, rest = line.strip().partition(" => ")
        target = rest.split(" (", 1)[0].strip()
        if target and target != "not found":
            target = os.path.realpath(target)
        result[name] = target
    return result


def link(path: pathlib.Path, target: pathlib.Path) -> bool:
    """Makes path a symlink to target, replacing it in one step; True if changed."""
    if path.is_symlink() and os.readlink(path) == str(target):
        return False
    temporary = path.with_name(path.name + ".swap-tmp")
    if temporary.is_symlink() or temporary.exists():
        temporary.unlink()
    temporary.symlink_to(target)
    os.replace(temporary, path)
    return True


def main() -> int:
    import mlx  # noqa: F401  (only to find the installed package)

    site = pathlib.Path(mlx.__path__[0]).parent
    libmlx = site / "mlx" / "lib" / "libmlx.so"
    libs_dir = site / "mlx_cpu.libs"
    if not libmlx.exists() or not libs_dir.is_dir():
        print(f"{PREFIX} libmlx.so or its bundled libraries not found", file=sys.stderr)
        return 1
    blas_dir = openblas_dir()
    if blas_dir is None:
        print(f"{PREFIX} the pthread OpenBLAS is missing (install libopenblas0-pthread)", file=sys.stderr)
        return 1
    targets = {"libblas": blas_dir / "libblas.so.3", "liblapack": blas_dir / "liblapack.so.3"}
    for target in [*targets.values(), blas_dir / "libopenblas.so.0"]:
        if not target.exists():
            print(f"{PREFIX} {target} is missing (install libopenblas0-pthread)", file=sys.stderr)
            return 1

    stock_dir = libs_dir / "stock"
    stock_dir.mkdir(exist_ok=True)
    changed = False
    swapped = []
    for name in needed(libmlx):
        stem = name.split("-", 1)[0].split(".", 1)[0]
        if stem not in targets:
            continue
        bundled = libs_dir / name
        if bundled.exists() and not bundled.is_symlink():
            # A regular file here is the wheel's own library (fresh after a
            # reinstall): it becomes the stock copy.
            os.replace(bundled, stock_dir / name)
        if not (stock_dir / name).exists():
            print(f"{PREFIX} the stock {name} is neither bundled nor kept; reinstall mlx", file=sys.stderr)
            return 1
        changed |= link(bundled, targets[stem])
        swapped.append(name)
    if len(swapped) != len(targets):
        print(f"{PREFIX} libmlx.so needs {needed(libmlx)}; expected one libblas and one liblapack", file=sys.stderr)
        return 1
    changed |= link(libs_dir / "libopenblas.so.0", blas_dir / "libopenblas.so.0")

    loads = resolved(libmlx)
    wrong = [f"{name} => {loads.get(name, 'not loaded')}"
             for name in [*swapped, "libopenblas.so.0"]
             if not loads.get(name, "").startswith(str(blas_dir.resolve()) + "/")]
    if wrong:
        print(f"{PREFIX} libmlx.so does not load the pthread OpenBLAS: " + "; ".join(wrong), file=sys.stderr)
        return 1
    print(f"{PREFIX} MLX uses OpenBLAS from {blas_dir}" + (" (switched now)" if changed else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
