# The page build: ui/ is a SvelteKit project, built by Vite from the npm
# packages its lock pins, into <build dir>/ui/build, which the asset table
# embeds. Included from app/CMakeLists.txt; run with -P it is the build step's
# install check (below).
#
# The build and sanitizer trees share ui/node_modules and ui/.svelte-kit and
# write their own output; two builds of one checkout must not run at once.

if(CMAKE_SCRIPT_MODE_FILE)
  # cmake -DNPM=<npm> -DUI=<ui folder> -P KestruneUi.cmake
  # Installs the locked modules when they are missing or older than the lock
  # (a clone that only runs scripts/test has none), as scripts/setup does.
  set(lock ${UI}/package-lock.json)
  set(stamp ${UI}/node_modules/.kestrune-lock)
  set(fresh FALSE)
  if(EXISTS ${stamp})
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${lock} ${stamp} RESULT_VARIABLE differ)
    if(differ EQUAL 0)
      set(fresh TRUE)
    endif()
  endif()
  if(NOT fresh)
    message(STATUS "Installing the page build's node modules (npm ci)")
    execute_process(COMMAND ${CMAKE_COMMAND} -E env PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
        ${NPM} ci --prefer-offline --ignore-scripts --no-audit --no-fund
      WORKING_DIRECTORY ${UI}
      RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "npm ci in ${UI} failed")
    endif()
    file(COPY_FILE ${lock} ${stamp})
  endif()
  return()
endif()

# node 20 or newer and npm, at configure time.
find_program(KESTRUNE_NODE node)
find_program(KESTRUNE_NPM npm)
set(kestrune_node_ok FALSE)
if(KESTRUNE_NODE AND KESTRUNE_NPM)
  execute_process(COMMAND ${KESTRUNE_NODE} --version OUTPUT_VARIABLE node_version
    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE node_failed)
  if(NOT node_failed AND node_version MATCHES "^v([0-9]+)\\.")
    if(CMAKE_MATCH_1 GREATER_EQUAL 20)
      set(kestrune_node_ok TRUE)
    endif()
  endif()
endif()
if(NOT kestrune_node_ok)
  message(FATAL_ERROR "the page build needs node 20 or newer and npm (scripts/setup installs them)")
endif()

set(KESTRUNE_UI_DIR ${PROJECT_SOURCE_DIR}/ui)
set(KESTRUNE_UI_OUT ${CMAKE_BINARY_DIR}/ui/build)
# The page tests in another directory name the same folder.
set_property(GLOBAL PROPERTY KESTRUNE_UI_OUT ${KESTRUNE_UI_OUT})
set(KESTRUNE_UI_STAMP ${CMAKE_BINARY_DIR}/ui/build.stamp)
# The two addresses a build may point elsewhere (the page reads them as defines).
set(KESTRUNE_DOWNLOAD_PAGE "https://download.kestrune.net/" CACHE STRING "The download site the update dialog names")
set(KESTRUNE_PROFILE_PAGE "https://account.kestrune.net/profile" CACHE STRING "The account profile page")

file(GLOB_RECURSE kestrune_ui_sources CONFIGURE_DEPENDS
  ${KESTRUNE_UI_DIR}/src/* ${KESTRUNE_UI_DIR}/static/*)
# The unit tests and their stand-ins are never part of a page.
list(FILTER kestrune_ui_sources EXCLUDE REGEX "(\\.test\\.ts|/src/lib/testing/.*)$")
add_custom_command(OUTPUT ${KESTRUNE_UI_STAMP}
  COMMAND ${CMAKE_COMMAND} -DNPM=${KESTRUNE_NPM} -DUI=${KESTRUNE_UI_DIR} -P ${CMAKE_CURRENT_LIST_FILE}
  # The generated tsconfig first, which the project's own extends.
  COMMAND ${KESTRUNE_NODE} node_modules/@sveltejs/kit/svelte-kit.js sync
  COMMAND ${CMAKE_COMMAND} -E env KESTRUNE_UI_OUT=${KESTRUNE_UI_OUT}
    KESTRUNE_DOWNLOAD_PAGE=${KESTRUNE_DOWNLOAD_PAGE} KESTRUNE_PROFILE_PAGE=${KESTRUNE_PROFILE_PAGE}
    ${KESTRUNE_NODE} node_modules/vite/bin/vite.js build --logLevel warn
  COMMAND ${CMAKE_COMMAND} -E touch ${KESTRUNE_UI_STAMP}
  WORKING_DIRECTORY ${KESTRUNE_UI_DIR}
  DEPENDS ${kestrune_ui_sources}
    ${KESTRUNE_UI_DIR}/package.json ${KESTRUNE_UI_DIR}/package-lock.json
    ${KESTRUNE_UI_DIR}/svelte.config.js ${KESTRUNE_UI_DIR}/vite.config.ts ${KESTRUNE_UI_DIR}/tsconfig.json
  COMMENT "Building the pages (vite build)"
  VERBATIM)
add_custom_target(kestrune_ui_build DEPENDS ${KESTRUNE_UI_STAMP})

# The unit tests of the pages and their type check; no native code runs in
# them, so the sanitizer tree leaves them to the other.
if(NOT KESTRUNE_SANITIZE)
  add_test(NAME ui_unit COMMAND bash ${PROJECT_SOURCE_DIR}/ui/run-unit.sh)
  set_tests_properties(ui_unit PROPERTIES LABELS ui SKIP_RETURN_CODE 77 TIMEOUT 600 COST 100)
endif()
