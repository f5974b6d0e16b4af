# Run by `cmake --install`: copies libmlx.so and every library it loads
# from its wheel into the prefix's Brindlecove library folder, and points
# libmlx.so's RUNPATH at that folder. What the wheel loads is what the
# dynamic loader finds for it (after setup's scripts/swap_blas.py, links to
# Debian's threaded OpenBLAS, installed as the same links); a library that
# is a file of the wheel is copied.
#
# Takes BRINDLECOVE_MLX_LIBRARY (the build's libmlx.so), BRINDLECOVE_INSTALL_LIBDIR
# (relative to the prefix) and BRINDLECOVE_PATCHELF.

# file(INSTALL) puts DESTDIR in front itself; patchelf is given the real place.
set(destination "${CMAKE_INSTALL_PREFIX}/${BRINDLECOVE_INSTALL_LIBDIR}")
set(installed "$ENV{DESTDIR}${destination}")
get_filename_component(mlx "${BRINDLECOVE_MLX_LIBRARY}" ABSOLUTE)
get_filename_component(mlx_folder "${mlx}" DIRECTORY)
# The wheel's files live under site-packages: mlx/lib/libmlx.so and mlx_cpu.libs/.
get_filename_component(site "${mlx_folder}/../.." ABSOLUTE)
file(REAL_PATH "${site}" site_real)
if(NOT EXISTS "${mlx}")
  message(FATAL_ERROR "libmlx.so is not at ${mlx}: run scripts/setup.sh")
endif()
if(NOT BRINDLECOVE_PATCHELF)
  message(FATAL_ERROR "patchelf is needed to install Brindlecove (scripts/debian-packages.txt)")
endif()

execute_process(COMMAND ldd "${mlx}" OUTPUT_VARIABLE loaded RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "ldd could not read ${mlx}")
endif()
string(REPLACE "\n" ";" loaded "${loaded}")
set(from_wheel)
foreach(line IN LISTS loaded)
  if(line MATCHES "^[ \t]*([^ \t]+) => (/[^ ]+) \\(")
    set(name "${CMAKE_MATCH_1}")
    get_filename_component(found "${CMAKE_MATCH_2}" ABSOLUTE)
    string(FIND "${found}" "${site}/" at)
    if(at EQUAL 0)
      list(APPEND from_wheel "${name}|${found}")
    endif()
  elseif(line MATCHES "not found")
    message(FATAL_ERROR "libmlx.so needs a library the loader does not find: ${line}")
  endif()
endforeach()

file(INSTALL DESTINATION "${destination}" TYPE SHARED_LIBRARY FILES "${mlx}")
execute_process(COMMAND "${BRINDLECOVE_PATCHELF}" --set-rpath "$ORIGIN" "${installed}/libmlx.so" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "patchelf could not set the RUNPATH of ${installed}/libmlx.so")
endif()

foreach(entry IN LISTS from_wheel)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 name)
  list(GET entry 1 found)
  set(target "")
  if(IS_SYMLINK "${found}")
    file(READ_SYMLINK "${found}" target)
  endif()
  string(FIND "${target}/" "${site}/" inside)
  string(FIND "${target}/" "${site_real}/" inside_real)
  if(IS_ABSOLUTE "${target}" AND NOT inside EQUAL 0 AND NOT inside_real EQUAL 0)
    # A link to a system library stays that link.
    file(INSTALL DESTINATION "${destination}" TYPE SHARED_LIBRARY FILES "${found}")
  else()
    file(REAL_PATH "${found}" real)
    file(INSTALL DESTINATION "${destination}" TYPE SHARED_LIBRARY FILES "${real}" RENAME "${name}")
    # Its own RUNPATH ($ORIGIN, as the wheel's) finds its neighbours here too.
  endif()
endforeach()
