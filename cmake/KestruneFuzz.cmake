# What every libFuzzer project of the tree shares (each is a project of its
# own, built with clang beside the code it fuzzes): C++20, ccache, and the
# sanitizer and fuzzer flags of its library and targets.
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo)
endif()
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

get_filename_component(KESTRUNE_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
set(KESTRUNE_FUZZ_SANITIZE -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)

# kestrune_fuzz_library(<name> <sources>...): the fuzzed code, with the two common sources every one uses.
function(kestrune_fuzz_library name)
  add_library(${name} STATIC ${ARGN} ${KESTRUNE_ROOT}/common/bytes.cpp ${KESTRUNE_ROOT}/common/fatal.cpp)
  target_include_directories(${name} PUBLIC ${KESTRUNE_ROOT})
  target_compile_options(${name} PUBLIC ${KESTRUNE_FUZZ_SANITIZE} -fsanitize=fuzzer-no-link -Wall -Wextra -Werror)
  target_link_options(${name} PUBLIC ${KESTRUNE_FUZZ_SANITIZE})
endfunction()

# kestrune_fuzz_target(<name> <library>): <name>.cpp beside the project, linked as a fuzzer.
function(kestrune_fuzz_target name library)
  add_executable(${name} ${name}.cpp)
  target_link_libraries(${name} PRIVATE ${library})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()
