# What keeps a cold build cheap: a faster linker, precompiled headers carried
# by the libraries that bring the heavy headers, and test binaries compiled in
# unity batches. Each is a switch, so a cost measurement can turn one off.

option(KESTRUNE_PCH "Precompile the heavy common headers" ON)
option(KESTRUNE_UNITY "Compile the test binaries in unity batches" ON)
# Light files share a batch; a batch of 8 keeps its compiler within memory
# and still spreads over the cores of a small machine.
set(KESTRUNE_UNITY_BATCH 8 CACHE STRING "Test files per unity batch")

# mold, else lld, else the compiler's default linker.
set(KESTRUNE_LINKER "" CACHE STRING "Linker for -fuse-ld (empty: mold, lld or the default)")
if(NOT KESTRUNE_LINKER)
  include(CheckLinkerFlag)
  foreach(candidate mold lld)
    check_linker_flag(CXX -fuse-ld=${candidate} KESTRUNE_HAS_LD_${candidate})
    if(KESTRUNE_HAS_LD_${candidate})
      set(KESTRUNE_LINKER ${candidate})
      break()
    endif()
  endforeach()
endif()
if(KESTRUNE_LINKER AND NOT KESTRUNE_LINKER STREQUAL "default")
  add_link_options(-fuse-ld=${KESTRUNE_LINKER})
  message(STATUS "Linker: ${KESTRUNE_LINKER}")
endif()

# kestrune_pch(<target> <PUBLIC|PRIVATE|INTERFACE> <header>...): headers
# precompiled for the C++ units of the target (PRIVATE) and of every target
# that links it (INTERFACE); <system> headers or the project's own by their
# path from the top folder, so a heavy header is parsed once per target,
# with that target's own flags, instead of once per unit.
function(kestrune_pch target scope)
  if(NOT KESTRUNE_PCH)
    return()
  endif()
  set(headers)
  foreach(h IN LISTS ARGN)
    # The project's own headers by full path: a name is taken as relative to the calling folder.
    if(NOT h MATCHES "^<")
      set(h ${PROJECT_SOURCE_DIR}/${h})
    endif()
    list(APPEND headers "$<$<COMPILE_LANGUAGE:CXX>:${h}>")
  endforeach()
  target_precompile_headers(${target} ${scope} ${headers})
endfunction()

# A precompiled header the compiler cannot use is an error, not a slow build.
function(kestrune_pch_checks target)
  if(KESTRUNE_PCH)
    target_compile_options(${target} PRIVATE -Winvalid-pch)
  endif()
endfunction()

# kestrune_no_pch(<source>...): units that must see their own includes first
# (the separate-compilation units of Asio and Beast).
function(kestrune_no_pch)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
endfunction()

# The test binaries: those that ask, their files compiled in batches; the
# others with GoogleTest precompiled. A file that cannot share a batch is named with a
# reason in its folder's CMakeLists.txt (kestrune_no_unity).
function(kestrune_test_build target unity)
  if(KESTRUNE_UNITY AND unity)
    # A batch parses GoogleTest once already; a header of its own would not pay for itself.
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KESTRUNE_UNITY_BATCH})
  else()
    kestrune_pch(${target} PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  endif()
endfunction()

# kestrune_no_unity(<source>...): test files compiled alone.
function(kestrune_no_unity)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
