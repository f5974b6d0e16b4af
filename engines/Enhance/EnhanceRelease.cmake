# The Enhance release and the model service are build inputs, like pack digests:
#   -DBRINDLECOVE_ENHANCE_RELEASE=<release table, JSON>
#   -DBRINDLECOVE_MODEL_SERVICE_URL=https://<host>[/<path>]
# The table names the two packages and every downloadable file:
#   {"encoder": "<package folder>", "decoder": "<package folder>",
#    "files": [{"path": "<package folder>/model.mlxfn", "bytes": <size>, "sha256": "<64 hex>"}, ...]}
# Paths are relative, without "." or ".." parts; each package holds exactly its
# "model.mlxfn" and "signature.json"; sizes are whole numbers whose sum fits a
# signed 64-bit integer. Without a table the build has no release (nothing to
# download, the model reports itself not downloaded). Written to
# <build>/generated/EnhanceRelease.h.
if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()
set(BRINDLECOVE_ENHANCE_RELEASE "" CACHE FILEPATH "Enhance release table (JSON); empty: no release")
set(BRINDLECOVE_MODEL_SERVICE_URL "" CACHE STRING "Base URL of the model service (https); empty: none")
if(NOT ENHANCE_RELEASE_HEADER)
  set(ENHANCE_RELEASE_HEADER "${PROJECT_BINARY_DIR}/generated/EnhanceRelease.h")
endif()

set(enhance_int64_max "9223372036854775807")

# Pads a decimal text of at most 19 digits to 19, so texts compare like numbers.
function(bc_enhance_pad19 value out)
  string(LENGTH "${value}" length)
  math(EXPR zeros "19 - ${length}")
  string(REPEAT "0" ${zeros} padding)
  set(${out} "${padding}${value}" PARENT_SCOPE)
endfunction()

function(bc_enhance_fail what)
  message(FATAL_ERROR "Enhance release table ${BRINDLECOVE_ENHANCE_RELEASE}: ${what}")
endfunction()

function(bc_enhance_check_path path)
  if(NOT path MATCHES "^[A-Za-z0-9._+-]+(/[A-Za-z0-9._+-]+)*$")
    bc_enhance_fail("\"${path}\" is not a relative path of plain names")
  endif()
  string(REPLACE "/" ";" parts "${path}")
  foreach(part IN LISTS parts)
    if(part STREQUAL "." OR part STREQUAL "..")
      bc_enhance_fail("\"${path}\" must not contain \".\" or \"..\"")
    endif()
  endforeach()
endfunction()

set(enhance_encoder "")
set(enhance_decoder "")
set(enhance_file_entries "")
set(enhance_file_count 0)
if(BRINDLECOVE_ENHANCE_RELEASE)
  if(NOT EXISTS "${BRINDLECOVE_ENHANCE_RELEASE}")
    bc_enhance_fail("no such file")
  endif()
  if(NOT CMAKE_SCRIPT_MODE_FILE)  # the tests run this file as a script
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${BRINDLECOVE_ENHANCE_RELEASE}")
  endif()
  file(READ "${BRINDLECOVE_ENHANCE_RELEASE}" table)
  foreach(part encoder decoder)
    string(JSON folder ERROR_VARIABLE error GET "${table}" ${part})
    if(error)
      bc_enhance_fail("no ${part} package: ${error}")
    endif()
    bc_enhance_check_path("${folder}")
    set(enhance_${part} "${folder}")
  endforeach()
  if(enhance_encoder STREQUAL enhance_decoder)
    bc_enhance_fail("the two packages share a folder")
  endif()
  string(JSON count ERROR_VARIABLE error LENGTH "${table}" files)
  if(error OR count EQUAL 0)
    bc_enhance_fail("no files")
  endif()
  set(total 0)
  set(seen "")
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    string(JSON path ERROR_VARIABLE error GET "${table}" files ${i} path)
    if(error)
      bc_enhance_fail("file ${i}: ${error}")
    endif()
    string(JSON bytes ERROR_VARIABLE error GET "${table}" files ${i} bytes)
    if(error)
      bc_enhance_fail("file ${i}: ${error}")
    endif()
    string(JSON digest ERROR_VARIABLE error GET "${table}" files ${i} sha256)
    if(error)
      bc_enhance_fail("file ${i}: ${error}")
    endif()
    bc_enhance_check_path("${path}")
    if(path IN_LIST seen)
      bc_enhance_fail("\"${path}\" is listed twice")
    endif()
    list(APPEND seen "${path}")
    if(NOT path STREQUAL "${enhance_encoder}/model.mlxfn" AND NOT path STREQUAL "${enhance_encoder}/signature.json"
       AND NOT path STREQUAL "${enhance_decoder}/model.mlxfn" AND NOT path STREQUAL "${enhance_decoder}/signature.json")
      bc_enhance_fail("\"${path}\" is neither a package's graph nor its signature")
    endif()
    if(NOT digest MATCHES "^[0-9a-f]+$")
      bc_enhance_fail("\"${path}\": the digest must be lower-case hexadecimal")
    endif()
    string(LENGTH "${digest}" digest_length)
    if(NOT digest_length EQUAL 64)
      bc_enhance_fail("\"${path}\": the digest must have 64 characters")
    endif()
    string(LENGTH "${bytes}" bytes_length)
    if(NOT bytes MATCHES "^[0-9]+$" OR bytes_length GREATER 19)
      bc_enhance_fail("\"${path}\": the size must be a whole number of bytes that fits 64 bits")
    endif()
    bc_enhance_pad19("${bytes}" padded)
    if(padded STRGREATER enhance_int64_max)
      bc_enhance_fail("\"${path}\": the size must fit 64 bits")
    endif()
    # total + bytes must stay within the signed 64-bit range.
    math(EXPR rest "${enhance_int64_max} - ${total}")
    bc_enhance_pad19("${rest}" padded_rest)
    if(padded STRGREATER padded_rest)
      bc_enhance_fail("the sizes add up to more than 64 bits hold")
    endif()
    math(EXPR total "${total} + ${bytes}")
    string(APPEND enhance_file_entries "    FileEntry{\"${path}\", ${bytes}LL, \"${digest}\"},\n")
    math(EXPR enhance_file_count "${enhance_file_count} + 1")
  endforeach()
  foreach(folder "${enhance_encoder}" "${enhance_decoder}")
    foreach(name model.mlxfn signature.json)
      if(NOT "${folder}/${name}" IN_LIST seen)
        bc_enhance_fail("package \"${folder}\" lacks \"${name}\"")
      endif()
    endforeach()
  endforeach()
  message(STATUS "Enhance release: ${enhance_file_count} files, ${total} bytes")
else()
  message(STATUS "Enhance release: none (the model reports itself not downloaded)")
endif()

set(enhance_service "${BRINDLECOVE_MODEL_SERVICE_URL}")
if(enhance_service)
  string(REGEX REPLACE "/+$" "" enhance_service "${enhance_service}")
  if(NOT enhance_service MATCHES "^https://[A-Za-z0-9.-]+(:[0-9]+)?(/[A-Za-z0-9._~%+-]+)*$")
    message(FATAL_ERROR "BRINDLECOVE_MODEL_SERVICE_URL must be an https URL without query or fragment.")
  endif()
endif()

file(CONFIGURE OUTPUT "${ENHANCE_RELEASE_HEADER}" CONTENT
"#pragma once
// Generated by the build from BRINDLECOVE_ENHANCE_RELEASE and BRINDLECOVE_MODEL_SERVICE_URL.
#include <array>
#include <cstddef>
namespace bc::enhance_release {
struct FileEntry {
    const char* path;
    long long bytes;
    const char* sha256;
};
inline constexpr const char* kModelServiceURL = \"@enhance_service@\";
inline constexpr const char* kEncoderPackage = \"@enhance_encoder@\";
inline constexpr const char* kDecoderPackage = \"@enhance_decoder@\";
inline constexpr std::array<FileEntry, @enhance_file_count@> kFiles{{
@enhance_file_entries@}};
}  // namespace bc::enhance_release
" @ONLY)
