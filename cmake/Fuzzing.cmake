# libFuzzer targets, built with clang when it is installed (nothing else in
# the build needs it) and run for a short, fixed time as tests.
include_guard(GLOBAL)

find_program(BC_FUZZ_CLANGXX NAMES clang++-14 clang++)
if(BC_FUZZ_CLANGXX AND NOT DEFINED BC_FUZZ_CLANG_WORKS)
  set(probe "${PROJECT_BINARY_DIR}/fuzz-probe.cpp")
  file(WRITE "${probe}" "#include <cstddef>\n#include <cstdint>\nextern \"C\" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }\n")
  execute_process(COMMAND "${BC_FUZZ_CLANGXX}" -std=c++20 -fsanitize=fuzzer,address,undefined "${probe}"
                          -o "${PROJECT_BINARY_DIR}/fuzz-probe"
                  RESULT_VARIABLE probeResult OUTPUT_QUIET ERROR_QUIET)
  if(probeResult EQUAL 0)
    set(BC_FUZZ_CLANG_WORKS ON CACHE INTERNAL "clang builds libFuzzer targets")
  else()
    set(BC_FUZZ_CLANG_WORKS OFF CACHE INTERNAL "clang builds libFuzzer targets")
  endif()
endif()

# bc_fuzzer(<name> ENTRY <source> SOURCES ... [FLAGS ...]
#           SEEDS <seed writer target> KIND <seed kind> SECONDS <n> LABEL <label>)
# Builds <name> with clang and registers a test that runs it from the seed
# writer's corpus for <n> seconds. FLAGS: -I folders for the compiles, the rest
# (libraries, linker options) for the link. Each source is compiled on its own,
# so the compiles run in parallel and the compiler cache keeps them; fuzzers of
# one folder with the same sources and flags share one set of objects.
function(bc_fuzzer name)
  if(NOT BC_FUZZ_CLANG_WORKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "ENTRY;SEEDS;KIND;SECONDS;LABEL" "SOURCES;FLAGS" ${ARGN})
  set(includes "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}/fuzz")
  set(links "")
  set(include_next OFF)
  foreach(flag IN LISTS ARG_FLAGS)
    if(include_next)
      list(APPEND includes "${flag}")
      set(include_next OFF)
    elseif(flag STREQUAL "-I")
      set(include_next ON)
    elseif(flag MATCHES "^-I(.+)$")
      list(APPEND includes "${CMAKE_MATCH_1}")
    else()
      list(APPEND links "${flag}")
    endif()
  endforeach()
  string(SHA1 key "${CMAKE_CURRENT_SOURCE_DIR};${ARG_SOURCES};${ARG_FLAGS}")
  string(SUBSTRING "${key}" 0 12 key)
  set(objects bc_fuzz_objects_${key})
  if(NOT TARGET ${objects})
    add_library(${objects} OBJECT ${ARG_SOURCES})
    bc_fuzz_compiled_by_clang(${objects})
  endif()
  add_executable(${name} "${ARG_ENTRY}" $<TARGET_OBJECTS:${objects}>)
  bc_fuzz_compiled_by_clang(${name})
  # Assertions stay on: the code under test may rely on them to report a
  # broken invariant.
  foreach(target ${objects} ${name})
    target_include_directories(${target} PRIVATE ${includes})
    target_compile_options(${target} PRIVATE -UNDEBUG)
  endforeach()
  target_link_libraries(${name} PRIVATE ${links})
  add_test(NAME ${name}
    COMMAND sh "${PROJECT_SOURCE_DIR}/tests/fuzz/run-fuzzer.sh" $<TARGET_FILE:${ARG_SEEDS}> ${ARG_KIND}
            $<TARGET_FILE:${name}> ${ARG_SECONDS})
  set_tests_properties(${name} PROPERTIES LABELS ${ARG_LABEL} TIMEOUT 120)
endfunction()

# The target's compiles and link run through clang with libFuzzer's
# instrumentation and the sanitizers (tests/fuzz/clang-fuzz.sh).
function(bc_fuzz_compiled_by_clang target)
  set(launcher sh "${PROJECT_SOURCE_DIR}/tests/fuzz/clang-fuzz.sh")
  set_target_properties(${target} PROPERTIES
    CXX_COMPILER_LAUNCHER "${launcher};compile;${BC_FUZZ_CLANGXX}"
    CXX_LINKER_LAUNCHER "${launcher};link;${BC_FUZZ_CLANGXX}")
endfunction()

# bc_linked_fuzzer(<name> ENTRY <source> [SOURCES ...] LIBS <targets...>
#                  SEEDS <seed writer target> KIND <seed kind> SECONDS <n> LABEL <labels...>)
# A libFuzzer target over code with many dependencies (FFmpeg, OpenSSL, the
# project's libraries): ENTRY and SOURCES (the code under test) are compiled
# by clang with the fuzzer's instrumentation and the sanitizers, launched in
# place of the project's compiler with the target's own flags; the rest is
# linked from LIBS as the project builds them (not instrumented), by clang.
# Registers a test that runs it from the seed writer's corpus for <n> seconds.
function(bc_linked_fuzzer name)
  if(NOT BC_FUZZ_CLANG_WORKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "ENTRY;SEEDS;KIND;SECONDS" "SOURCES;LIBS;LABEL" ${ARGN})
  add_executable(${name} "${ARG_ENTRY}" ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}" "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  bc_fuzz_compiled_by_clang(${name})
  add_test(NAME ${name}
    COMMAND sh "${PROJECT_SOURCE_DIR}/tests/fuzz/run-fuzzer.sh" $<TARGET_FILE:${ARG_SEEDS}> ${ARG_KIND}
            $<TARGET_FILE:${name}> ${ARG_SECONDS})
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABEL}" TIMEOUT 180)
endfunction()
