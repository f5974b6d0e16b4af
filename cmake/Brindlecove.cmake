# Helpers that keep every module's build description short and alike.
include_guard(GLOBAL)

set(BRINDLECOVE_WARNINGS -Wall -Wextra)

# A module is an INTERFACE target that gathers the libraries of its parts,
# so each concern can build (and be tested) on its own.
function(bc_module name)
  if(NOT TARGET ${name})
    add_library(${name} INTERFACE)
  endif()
endfunction()

# bc_add_subdirectories(): adds every direct subfolder holding a CMakeLists.txt.
function(bc_add_subdirectories)
  file(GLOB children LIST_DIRECTORIES true RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/${child}" AND EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt")
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# bc_library(<target> MODULE <module> SOURCES ... [LIBS ...] [PRIVATE_LIBS ...])
function(bc_library target)
  cmake_parse_arguments(ARG "" "MODULE" "SOURCES;LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}" "${PROJECT_BINARY_DIR}/generated")
  target_compile_options(${target} PRIVATE ${BRINDLECOVE_WARNINGS})
  if(ARG_LIBS)
    target_link_libraries(${target} PUBLIC ${ARG_LIBS})
  endif()
  if(ARG_PRIVATE_LIBS)
    target_link_libraries(${target} PRIVATE ${ARG_PRIVATE_LIBS})
  endif()
  if(ARG_MODULE)
    bc_module(${ARG_MODULE})
    target_link_libraries(${ARG_MODULE} INTERFACE ${target})
  endif()
endfunction()

# The precompiled gtest/gmock headers every test program reuses, made on first
# use. A precompiled header only serves compiles with its own code-generation
# flags: Qt's targets force -fPIC on whatever links them, so the header and all
# test programs are compiled with -fPIC, not the executables' usual -fPIE.
function(bc_test_headers out)
  set(target bc_test_headers)
  if(NOT TARGET ${target})
    add_library(${target} OBJECT EXCLUDE_FROM_ALL "${PROJECT_SOURCE_DIR}/tests/support/PrecompiledTestHeaders.cpp")
    target_compile_options(${target} PRIVATE ${BRINDLECOVE_WARNINGS} -fPIC)
    target_link_libraries(${target} PRIVATE GTest::gtest GTest::gmock)
    target_precompile_headers(${target} PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  endif()
  set(${out} ${target} PARENT_SCOPE)
endfunction()

# bc_test_support(<target> SOURCES ... [LIBS ...]): helpers that several test
# programs share, compiled once as the programs are (-fPIC, the precompiled test
# headers) rather than again inside each program. An object library, so a
# helper's static registrations (a global test environment) are linked whole.
function(bc_test_support target)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${target} OBJECT ${ARG_SOURCES})
  target_compile_options(${target} PRIVATE ${BRINDLECOVE_WARNINGS} -fPIC)
  target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}" "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(${target} PUBLIC ${ARG_LIBS} GTest::gtest GTest::gmock)
  bc_test_headers(headers)
  target_precompile_headers(${target} REUSE_FROM ${headers})
endfunction()

# bc_test(<name> LABEL <label>... SOURCES ... [LIBS ...] [TIMEOUT s] [SERIAL] [PREFIX p] [QT_MAIN])
# A GoogleTest program whose cases are registered one by one with CTest.
# SERIAL: the cases touch machine-wide state and must run alone.
# PREFIX: put before each case's name (a second build of the same cases).
# QT_MAIN: the cases run inside a QApplication on the offscreen platform; the
# platform is forced in main() because test discovery runs outside the tests'
# environment.
function(bc_test name)
  cmake_parse_arguments(ARG "SERIAL;QT_MAIN" "TIMEOUT;PREFIX" "LABEL;SOURCES;LIBS" ${ARGN})
  set(serial "")
  if(ARG_SERIAL)
    set(serial RUN_SERIAL TRUE)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${BRINDLECOVE_WARNINGS})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}" "${PROJECT_SOURCE_DIR}/tests")
  if(ARG_QT_MAIN)
    if(NOT TARGET bc_qt_test_main)
      bc_test_support(bc_qt_test_main SOURCES "${PROJECT_SOURCE_DIR}/tests/support/QtTestMain.cpp" LIBS Qt6::Widgets)
    endif()
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} bc_qt_test_main GTest::gtest GTest::gmock Qt6::Widgets Qt6::Test)
  else()
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  endif()
  bc_test_headers(headers)
  target_compile_options(${name} PRIVATE -fPIC)
  target_precompile_headers(${name} REUSE_FROM ${headers})
  target_compile_definitions(${name} PRIVATE
    BRINDLECOVE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    BRINDLECOVE_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    TEST_PREFIX "${ARG_PREFIX}"
    TEST_LIST ${name}_TESTS
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} ${serial})
  # List-valued properties (several labels, several variables) do not survive
  # gtest_discover_tests, which flattens them; a script run after the
  # discovered cases are added sets them whole.
  set(lists "${CMAKE_CURRENT_BINARY_DIR}/${name}_lists.cmake")
  file(WRITE "${lists}"
    "foreach(test IN LISTS ${name}_TESTS)\n"
    "  set_tests_properties(\"\${test}\" PROPERTIES LABELS \"${ARG_LABEL}\"\n"
    "    ENVIRONMENT \"QT_QPA_PLATFORM=offscreen;OPENBLAS_NUM_THREADS=2\")\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${lists}")
endfunction()

# bc_thread_sanitized(<target>): the target's own sources compiled (and, for a
# program, linked) under ThreadSanitizer. -O1 -g1 come after the build type's
# flags and win: the sanitizer still sees every access that -O2 would keep and
# its reports still name file and line, at half the compile time of -O2 -g.
# The shared precompiled test headers were built without the sanitizer.
function(bc_thread_sanitized target)
  target_compile_options(${target} PRIVATE -fsanitize=thread -O1 -g1)
  set_target_properties(${target} PROPERTIES DISABLE_PRECOMPILE_HEADERS ON)
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "OBJECT_LIBRARY")
    target_link_options(${target} PRIVATE -fsanitize=thread)
  endif()
endfunction()

# bc_bench(<name> SOURCES ... [LIBS ...]): a benchmark program, never run by CTest.
function(bc_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${BRINDLECOVE_WARNINGS})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}" "${PROJECT_SOURCE_DIR}/bench")
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/bench")
endfunction()

# bc_avx512_emulated(<target> [INTRINSICS] SOURCES ... [LIBS ...]): sources of the tree (paths from its root) compiled
# a second time as an object library whose AVX-512 forms run on any processor with AVX2, FMA and F16C
# (tests/support/Avx512Emulation.h); INTRINSICS: they are written in AVX-512 intrinsics, which SIMD Everywhere
# emulates. A test links it ahead of the library that holds the native build of the same sources, whose objects it
# then replaces whole. Each source keeps the compile options its own folder gives it.
function(bc_avx512_emulated target)
  cmake_parse_arguments(ARG "INTRINSICS" "" "SOURCES;LIBS" ${ARGN})
  set(sources "")
  foreach(source IN LISTS ARG_SOURCES)
    set(path "${PROJECT_SOURCE_DIR}/${source}")
    get_filename_component(folder "${path}" DIRECTORY)
    get_source_file_property(options "${path}" DIRECTORY "${folder}" COMPILE_OPTIONS)
    if(options)
      set_source_files_properties("${path}" PROPERTIES COMPILE_OPTIONS "${options}")
    endif()
    list(APPEND sources "${path}")
  endforeach()
  add_library(${target} OBJECT ${sources})
  target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}" "${PROJECT_BINARY_DIR}/generated"
    "${BRINDLECOVE_SIMDE_INCLUDE}")
  target_compile_options(${target} PRIVATE ${BRINDLECOVE_WARNINGS} -Wno-psabi
    -include "${PROJECT_SOURCE_DIR}/tests/support/Avx512Emulation.h")
  if(ARG_INTRINSICS)
    target_compile_options(${target} PRIVATE -mavx2 -mfma -mf16c)
  endif()
  # The kernels' choice of form (BRINDLECOVE_KERNELS) stays the native one.
  target_link_libraries(${target} PUBLIC ${ARG_LIBS} platform_cpu)
endfunction()
