# Shared helpers: every component is a static library whose sources are the
# .cpp files of its folder (tests/ and main.cpp excepted), with one GoogleTest
# binary over tests/.

set(KESTRUNE_WARNINGS
  -Wall -Wextra -Werror
  -Wno-missing-field-initializers
  # GCC 12 reports these falsely inside the standard library at -O2.
  -Wno-error=maybe-uninitialized -Wno-error=stringop-overflow -Wno-error=stringop-overread -Wno-error=array-bounds
  -Wno-error=restrict -Wno-error=dangling-pointer -Wno-error=free-nonheap-object)

include(KestruneBuildCost)

function(kestrune_apply_common target)
  target_compile_options(${target} PRIVATE ${KESTRUNE_WARNINGS})
  kestrune_pch_checks(${target})
  if(KESTRUNE_SANITIZE)
    # GCC 12 reports Asio's coroutine frame allocator falsely under the sanitizers.
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
      -Wno-error=mismatched-new-delete)
    target_link_options(${target} PUBLIC -fsanitize=address,undefined)
  endif()
endfunction()

# kestrune_library(<target> [DIRS <subfolders>...] [LINK <libs>...] [EXCLUDE <regex>...])
# Collects <dir>/**/*.cpp (or only those below the subfolders given) except
# tests/, main.cpp and the regexes given.
function(kestrune_library target)
  cmake_parse_arguments(KL "UNITY" "" "DIRS;LINK;EXCLUDE" ${ARGN})
  set(globs ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(KL_DIRS)
    set(globs)
    foreach(d IN LISTS KL_DIRS)
      list(APPEND globs ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.c)
    endforeach()
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${globs})
  list(FILTER srcs EXCLUDE REGEX "/tests/")
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  foreach(rx IN LISTS KL_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${rx}")
  endforeach()
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${KL_LINK})
    kestrune_apply_common(${target})
    if(KL_UNITY)
      kestrune_unity_library(${target})
    endif()
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${KL_LINK})
  endif()
endfunction()

# kestrune_tests(<name> [UNITY] [COST <seconds>] [TIMEOUT <seconds>] [DIRS <subfolders of tests/>...] [EXCLUDE <regex>...] LIBS <libs...>)
# One GoogleTest binary over tests/**/*.cpp of the current folder (or only
# those below the subfolders given). Its tests carry the binary's name as
# their label (ctest -L <name>). UNITY: its files compile in unity batches
# (a binary whose files have been checked for names they would share).
function(kestrune_tests name)
  cmake_parse_arguments(KT "UNITY" "COST;TIMEOUT" "DIRS;EXCLUDE;LIBS" ${ARGN})
  set(globs ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(KT_DIRS)
    set(globs)
    foreach(d IN LISTS KT_DIRS)
      list(APPEND globs ${CMAKE_CURRENT_SOURCE_DIR}/tests/${d}/*.cpp)
    endforeach()
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${globs})
  foreach(rx IN LISTS KT_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${rx}")
  endforeach()
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${KT_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  kestrune_build_paths(${name})
  kestrune_apply_common(${name})
  kestrune_test_build(${name} ${KT_UNITY})
  # Port mapping stays off unless a test points it at a stand-in router.
  # COST: a binary of long tests starts them first, so that a small
  # machine does not end its run on them alone.
  set(cost)
  if(KT_COST)
    set(cost COST ${KT_COST})
  endif()
  # TIMEOUT: for a binary whose longest test runs near the 300 s under the
  # sanitizers (several times its release time).
  set(timeout 300)
  if(KT_TIMEOUT)
    set(timeout ${KT_TIMEOUT})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${timeout} LABELS ${name}
                       ENVIRONMENT "KESTRUNE_PORTMAP=0" ${cost})
endfunction()

# kestrune_build_paths(<target>): KESTRUNE_SOURCE_DIR and KESTRUNE_BINARY_DIR
# for a test or benchmark, from one generated unit of this build.
function(kestrune_build_paths target)
  set(unit ${PROJECT_BINARY_DIR}/kestrune_build_paths.cpp)
  file(CONFIGURE OUTPUT ${unit} CONTENT
"namespace kestrune_build {\nconst char* source_dir() { return \"@PROJECT_SOURCE_DIR@\"; }\nconst char* binary_dir() { return \"@PROJECT_BINARY_DIR@\"; }\n}  // namespace kestrune_build\n" @ONLY)
  target_sources(${target} PRIVATE ${unit})
  # In the precompiled header where there is one: a unit's first include must be that header.
  if(KESTRUNE_PCH)
    kestrune_pch(${target} PRIVATE common/testing/build_paths.hpp)
  else()
    target_compile_options(${target} PRIVATE -include ${PROJECT_SOURCE_DIR}/common/testing/build_paths.hpp)
  endif()
endfunction()

# A program is a thin main.cpp over its library.
function(kestrune_program target main)
  cmake_parse_arguments(KP "" "" "LIBS" ${ARGN})
  add_executable(${target} ${main})
  target_link_libraries(${target} PRIVATE ${KP_LIBS})
  kestrune_apply_common(${target})
endfunction()
