# What keeps a cold build cheap: a faster linker, precompiled headers carried
# by the libraries that bring the heavy headers, and test binaries compiled in
# unity batches. Each is a switch, so a cost measurement can turn one off.

option(KESTRUNE_PCH "Precompile the heavy common headers" ON)
option(KESTRUNE_UNITY "Compile the test binaries and the largest libraries in unity batches" ON)
# Light files share a batch; a batch of 8 keeps its compiler within memory
# and still spreads over the cores of a small machine.
set(KESTRUNE_UNITY_BATCH 8 CACHE STRING "Test files per unity batch")
# The coroutine-heavy targets (the application, its tests, the core's tests):
# a batch of 8 of their files peaks near 2.3 GB of compiler memory and one
# passes 80 CPU-seconds. Half of 8, so each batch holds files that already
# shared one (no new neighbours, no new name clashes).
set(KESTRUNE_UNITY_BATCH_HEAVY 4 CACHE STRING "Files per unity batch of the coroutine-heavy targets")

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
# A batch of coroutine-heavy tests takes up to about 2.5 GB of compiler memory
# (more under the sanitizers): batches share a pool sized by the machine's
# memory, so a build with as many jobs as cores does not run out of it.
cmake_host_system_information(RESULT KESTRUNE_MEMORY_MIB QUERY TOTAL_PHYSICAL_MEMORY)
if(KESTRUNE_SANITIZE)
  # The largest batch peaks at about 2.6 GB under the sanitizers.
  math(EXPR kestrune_batch_jobs "${KESTRUNE_MEMORY_MIB} / 5120")
else()
  math(EXPR kestrune_batch_jobs "${KESTRUNE_MEMORY_MIB} / 4096")
endif()
if(kestrune_batch_jobs LESS 1)
  set(kestrune_batch_jobs 1)
endif()
set_property(GLOBAL APPEND PROPERTY JOB_POOLS kestrune_test_batches=${kestrune_batch_jobs})

function(kestrune_test_build target unity)
  # The tests' own code is never measured (the benchmarks are separate and the
  # libraries under test stay at -O2): -Og compiles a test batch in 10 to 20 %
  # less time than -O1 (and in less than -O0, whose objects are ten times the
  # size). The sanitizer build keeps its -O1.
  if(NOT KESTRUNE_SANITIZE)
    target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-Og>)
  endif()
  if(KESTRUNE_UNITY AND unity)
    # A batch parses GoogleTest once already; a header of its own would not pay for itself.
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KESTRUNE_UNITY_BATCH}
      JOB_POOL_COMPILE kestrune_test_batches)
    # GCC 12 takes a coroutine frame's sized delete for a mismatched one, and
    # which batch meets it moves whenever a test file is added.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete)
    endif()
  else()
    kestrune_pch(${target} PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  endif()
endfunction()

# kestrune_unity_library(<target>): a product library whose files compile in
# batches too (each batch parses the shared headers and instantiates the
# coroutine machinery once instead of once per file).
function(kestrune_unity_library target)
  if(NOT KESTRUNE_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KESTRUNE_UNITY_BATCH}
    JOB_POOL_COMPILE kestrune_test_batches)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # A batch includes its files as if they were headers: GCC then takes a
    # coroutine frame that holds a type of the file's own unnamed namespace
    # for a header's type leaking it.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage -Wno-mismatched-new-delete)
  endif()
endfunction()

# kestrune_unity_heavy(<target>): its batches hold KESTRUNE_UNITY_BATCH_HEAVY files.
function(kestrune_unity_heavy target)
  if(TARGET ${target})
    set_target_properties(${target} PROPERTIES UNITY_BUILD_BATCH_SIZE ${KESTRUNE_UNITY_BATCH_HEAVY})
  endif()
endfunction()

# kestrune_unity_alone(<target> <source>...): files of a batched target that
# compile in a batch of their own, each with a one-line reason where it is
# called: one of them makes its batch pass the compiler memory limit. The
# rest of each batch stays together, and every other batch keeps its files,
# so no file gets a new neighbour (kestrune_split_batches below).
function(kestrune_unity_alone target)
  if(TARGET ${target})
    get_target_property(dir ${target} SOURCE_DIR)
    foreach(s IN LISTS ARGN)
      if(NOT IS_ABSOLUTE ${s})
        set(s ${dir}/${s})
      endif()
      set_property(TARGET ${target} APPEND PROPERTY KESTRUNE_UNITY_ALONE ${s})
    endforeach()
  endif()
endfunction()

# Numbers the files of a target's batches as Ninja's batch mode does (in
# source order, skipping the files compiled alone) and names each file's
# batch with that number: the batches are then groups, and a file marked
# alone gets a group of its own. Run once, after every file is marked.
function(kestrune_split_batches_of target)
  get_target_property(alone ${target} KESTRUNE_UNITY_ALONE)
  get_target_property(unity ${target} UNITY_BUILD)
  if(NOT alone OR NOT unity)
    return()
  endif()
  get_target_property(srcs ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(batch ${target} UNITY_BUILD_BATCH_SIZE)
  set(n 0)
  foreach(s IN LISTS srcs)
    if(s MATCHES "^\\$<" OR NOT s MATCHES "\\.(cpp|cc|cxx)$")
      continue()
    endif()
    if(NOT IS_ABSOLUTE ${s})
      set(s ${dir}/${s})
    endif()
    get_source_file_property(own ${s} TARGET_DIRECTORY ${target} SKIP_UNITY_BUILD_INCLUSION)
    if(own)
      continue()
    endif()
    math(EXPR group "${n} / ${batch}")
    if(s IN_LIST alone)
      get_filename_component(stem ${s} NAME_WE)
      set(group "${group}_${stem}")
      list(REMOVE_ITEM alone ${s})
    endif()
    set_source_files_properties(${s} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP ${group})
    math(EXPR n "${n} + 1")
  endforeach()
  if(alone)
    message(FATAL_ERROR "kestrune_unity_alone: not in a batch of ${target}: ${alone}")
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD_MODE GROUP)
endfunction()

function(kestrune_split_batches_in dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    kestrune_split_batches_of(${t})
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(d IN LISTS subdirs)
    kestrune_split_batches_in(${d})
  endforeach()
endfunction()

function(kestrune_split_batches)
  if(KESTRUNE_UNITY)
    kestrune_split_batches_in(${PROJECT_SOURCE_DIR})
  endif()
endfunction()

# kestrune_no_unity(<source>...): test files compiled alone.
function(kestrune_no_unity)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# A precompiled header is a few hundred megabytes on disk and costs about one
# unit's parse to make: a target with few units pays more for it than it saves
# (most of the programs, benchmarks and small tests have one). Run once, after
# every target is defined, because the header reaches a target through what it
# links.
set(KESTRUNE_PCH_MIN_UNITS 8 CACHE STRING "Fewest compiled units for a target to keep its precompiled header")

function(kestrune_pch_units target out)
  get_target_property(srcs ${target} SOURCES)
  get_target_property(unity ${target} UNITY_BUILD)
  get_target_property(batch ${target} UNITY_BUILD_BATCH_SIZE)
  set(alone 0)
  set(batched 0)
  foreach(s IN LISTS srcs)
    if(s MATCHES "^\\$<" OR NOT s MATCHES "\\.(cpp|cc|cxx)$")
      continue()
    endif()
    get_source_file_property(skip ${s} TARGET_DIRECTORY ${target} SKIP_PRECOMPILE_HEADERS)
    if(skip)
      continue()
    endif()
    get_source_file_property(own ${s} TARGET_DIRECTORY ${target} SKIP_UNITY_BUILD_INCLUSION)
    if(unity AND NOT own)
      math(EXPR batched "${batched} + 1")
    else()
      math(EXPR alone "${alone} + 1")
    endif()
  endforeach()
  if(batched GREATER 0)
    if(NOT batch OR batch LESS 1)
      set(batch ${batched})
    endif()
    math(EXPR alone "${alone} + (${batched} + ${batch} - 1) / ${batch}")
  endif()
  set(${out} ${alone} PARENT_SCOPE)
endfunction()

function(kestrune_trim_pch_in dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    kestrune_pch_units(${t} units)
    if(units LESS KESTRUNE_PCH_MIN_UNITS)
      set_target_properties(${t} PROPERTIES DISABLE_PRECOMPILE_HEADERS ON)
      # The build paths header rides in the precompiled header where there is one.
      get_target_property(own ${t} PRECOMPILE_HEADERS)
      if(own MATCHES "build_paths\\.hpp")
        target_compile_options(${t} PRIVATE -include ${PROJECT_SOURCE_DIR}/common/testing/build_paths.hpp)
      endif()
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(d IN LISTS subdirs)
    kestrune_trim_pch_in(${d})
  endforeach()
endfunction()

function(kestrune_trim_pch)
  if(KESTRUNE_PCH)
    kestrune_trim_pch_in(${PROJECT_SOURCE_DIR})
  endif()
endfunction()
