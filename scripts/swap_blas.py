#!/usr/bin/env python3
"""Point MLX's bundled BLAS/LAPACK at Debian's multi-threaded OpenBLAS.

The mlx wheel ships single-threaded reference BLAS and LAPACK next to
libmlx.so and finds them through its RPATH. We read libmlx.so's NEEDED
entries, keep the stock libraries under "stock/" (the benchmark and the
parity test compare against them) and put links to OpenBLAS in their
place. Running it again changes nothing.
"""
import os
import pathlib
import subprocess
import sys

OPENBLAS_DIR = pathlib.Path("/usr/lib/x86_64-linux-gnu/openblas-pthread")
TARGETS = {"libblas": OPENBLAS_DIR / "libblas.so.3", "liblapack": OPENBLAS_DIR / "liblapack.so.3"}


def needed(lib: pathlib.Path) -> list[str]:
    out = subprocess.run(["readelf", "-d", str(lib)], check=True, capture_output=True, text=True).stdout
    names = []
    for line in out.splitlines():
        if "(NEEDED)" in line and "[" in line:
            names.append(line.split("[", 1)[1].rstrip("]").strip())
    return names


def main() -> int:
    import mlx  # noqa: F401  (only to find the installed package)

    site = pathlib.Path(mlx.__path__[0]).parent
    libmlx = site / "mlx" / "lib" / "libmlx.so"
    libs_dir = site / "mlx_cpu.libs"
    if not libmlx.exists() or not libs_dir.is_dir():
        print("[swap_blas] libmlx.so or its bundled libraries not found", file=sys.stderr)
        return 1
    for target in TARGETS.values():
        if not target.exists():
            print(f"[swap_blas] {target} is missing (install libopenblas0-pthread)", file=sys.stderr)
            return 1
    stock_dir = libs_dir / "stock"
    stock_dir.mkdir(exist_ok=True)
    changed = False
    for name in needed(libmlx):
        stem = name.split("-", 1)[0].split(".", 1)[0]
        if stem not in TARGETS:
            continue
        bundled = libs_dir / name
        stock = stock_dir / name
        if bundled.exists() and not bundled.is_symlink() and not stock.exists():
            os.replace(bundled, stock)
        if bundled.is_symlink() and os.readlink(bundled) == str(TARGETS[stem]):
            continue
        if bundled.exists() or bundled.is_symlink():
            bundled.unlink()
        bundled.symlink_to(TARGETS[stem])
        changed = True
    print("[swap_blas] MLX uses OpenBLAS" + (" (switched now)" if changed else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
