# Third-party libraries, found once for the whole tree.
include_guard(GLOBAL)

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
include(GoogleTest)
find_package(benchmark REQUIRED)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)

pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswresample libswscale)
pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
pkg_check_modules(KISSFFT REQUIRED IMPORTED_TARGET kissfft-float)
pkg_check_modules(OPENBLAS REQUIRED IMPORTED_TARGET openblas)
pkg_check_modules(PORTAUDIO REQUIRED IMPORTED_TARGET portaudio-2.0)
pkg_check_modules(ALSA REQUIRED IMPORTED_TARGET alsa)
pkg_check_modules(EBUR128 IMPORTED_TARGET libebur128)

# MLX comes from the project's virtual environment.
set(BRINDLECOVE_PYTHON "${PROJECT_SOURCE_DIR}/.venv/bin/python" CACHE FILEPATH "Python of the project's environment (provides MLX)")
execute_process(COMMAND "${BRINDLECOVE_PYTHON}" -m mlx --cmake-dir
  OUTPUT_VARIABLE BRINDLECOVE_MLX_CMAKE_DIR OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE mlx_result)
if(NOT mlx_result EQUAL 0)
  message(FATAL_ERROR "MLX was not found in ${BRINDLECOVE_PYTHON}; run scripts/setup.sh")
endif()
find_package(MLX CONFIG REQUIRED PATHS "${BRINDLECOVE_MLX_CMAKE_DIR}" NO_DEFAULT_PATH)
get_filename_component(BRINDLECOVE_MLX_LIB_DIR "${MLX_LIBRARY}" DIRECTORY)
# Built programs find libmlx.so in the virtual environment. An installed
# program finds it, and the libraries it loads from its wheel, in its own
# library folder (cmake/InstallMlx.cmake puts them there), and the same
# OpenBLAS as the build: nothing installed refers to the checkout.
include(GNUInstallDirs)
set(BRINDLECOVE_INSTALL_LIBDIR "${CMAKE_INSTALL_LIBDIR}/brindlecove")
file(RELATIVE_PATH brindlecove_bin_to_lib "/${CMAKE_INSTALL_BINDIR}" "/${BRINDLECOVE_INSTALL_LIBDIR}")
list(APPEND CMAKE_BUILD_RPATH "${BRINDLECOVE_MLX_LIB_DIR}")
list(APPEND CMAKE_INSTALL_RPATH "$ORIGIN/${brindlecove_bin_to_lib}" ${OPENBLAS_LIBRARY_DIRS})
find_program(BRINDLECOVE_PATCHELF patchelf)

find_package(Qt6 6.4 REQUIRED COMPONENTS Core Widgets Svg DBus Test Network)

# SIMD Everywhere (headers only) lets tests run the AVX-512 kernels on processors without AVX-512; those builds use
# AVX2, FMA and F16C underneath, so they are made where the processor has them (every x86-64 of the last ten years).
find_path(BRINDLECOVE_SIMDE_INCLUDE simde/x86/avx512.h REQUIRED)
set(BRINDLECOVE_AVX512_EMULATION OFF)
if(EXISTS /proc/cpuinfo)
  file(STRINGS /proc/cpuinfo cpu_flags REGEX "^flags" LIMIT_COUNT 1)
  if(cpu_flags MATCHES " avx2( |$)" AND cpu_flags MATCHES " fma( |$)" AND cpu_flags MATCHES " f16c( |$)")
    set(BRINDLECOVE_AVX512_EMULATION ON)
  endif()
endif()
