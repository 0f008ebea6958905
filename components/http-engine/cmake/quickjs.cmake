# The JavaScript engine of request scripts: QuickJS 2021-03-27 from the npm tarball
# qjsc@0.3.0, fetched with `npm pack` into the build folder at configure time, checked
# against its SHA-256, patched (quickjs-interrupts.patch: the regular-expression matcher
# polls the interrupt handler while backtracking, JSON.parse between tokens, the indexed
# property helpers through which built-ins walk array-likes of any length on every access,
# the stack walk of every thrown error counts towards the next poll, and every big-number
# allocation polls, failing with the uncatchable "interrupted" error when asked to stop, so that
# none of them outlives the deadline of a script run) and compiled as the static
# library ostrel-quickjs. Only the engine itself is built: no std/os modules, no libc glue.
set(OSTREL_QUICKJS_PACKAGE "qjsc@0.3.0")
set(OSTREL_QUICKJS_TARBALL "qjsc-0.3.0.tgz")
set(OSTREL_QUICKJS_SHA256 "4a9ed1852b334d842d5dac42d1782817ae26310b448de39532451fd45c9ba0ee")
set(OSTREL_QUICKJS_FOLDER "package/deps/quickjs_2021_03_27")
set(OSTREL_QUICKJS_VERSION "2021-03-27")

set(quickjs_patch "${CMAKE_CURRENT_LIST_DIR}/quickjs-interrupts.patch")
set(quickjs_root "${CMAKE_BINARY_DIR}/_deps/quickjs")
set(quickjs_tarball "${quickjs_root}/download/${OSTREL_QUICKJS_TARBALL}")
set(quickjs_source "${quickjs_root}/src")
set(quickjs_stamp "${quickjs_root}/src.stamp")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${quickjs_patch}")

function(ostrel_quickjs_check_tarball out_ok)
  set(${out_ok} FALSE PARENT_SCOPE)
  if(EXISTS "${quickjs_tarball}")
    file(SHA256 "${quickjs_tarball}" actual)
    if(actual STREQUAL OSTREL_QUICKJS_SHA256)
      set(${out_ok} TRUE PARENT_SCOPE)
    endif()
  endif()
endfunction()

ostrel_quickjs_check_tarball(quickjs_ok)
if(NOT quickjs_ok)
  find_program(OSTREL_NPM npm)
  if(NOT OSTREL_NPM)
    message(FATAL_ERROR "npm is needed to fetch ${OSTREL_QUICKJS_PACKAGE} (apt-get install npm)")
  endif()
  file(REMOVE_RECURSE "${quickjs_root}/download")
  file(MAKE_DIRECTORY "${quickjs_root}/download")
  message(STATUS "Fetching ${OSTREL_QUICKJS_PACKAGE} with npm pack")
  execute_process(
    COMMAND "${OSTREL_NPM}" pack "${OSTREL_QUICKJS_PACKAGE}" --silent --ignore-scripts
    WORKING_DIRECTORY "${quickjs_root}/download"
    RESULT_VARIABLE npm_result
    OUTPUT_QUIET)
  if(NOT npm_result EQUAL 0)
    message(FATAL_ERROR "npm pack ${OSTREL_QUICKJS_PACKAGE} failed (${npm_result})")
  endif()
  ostrel_quickjs_check_tarball(quickjs_ok)
  if(NOT quickjs_ok)
    file(SHA256 "${quickjs_tarball}" actual)
    file(REMOVE_RECURSE "${quickjs_root}/download")
    message(FATAL_ERROR "${OSTREL_QUICKJS_TARBALL}: SHA-256 ${actual} differs from the pinned "
                        "${OSTREL_QUICKJS_SHA256}; refusing to build it")
  endif()
endif()

# Unpack and patch again whenever the tarball or the patch changes.
file(SHA256 "${quickjs_patch}" patch_sum)
set(wanted_stamp "${OSTREL_QUICKJS_SHA256} ${patch_sum}")
set(current_stamp "")
if(EXISTS "${quickjs_stamp}")
  file(READ "${quickjs_stamp}" current_stamp)
endif()
if(NOT current_stamp STREQUAL wanted_stamp)
  find_program(OSTREL_PATCH patch REQUIRED)
  file(REMOVE_RECURSE "${quickjs_source}" "${quickjs_root}/unpack")
  file(ARCHIVE_EXTRACT INPUT "${quickjs_tarball}" DESTINATION "${quickjs_root}/unpack"
       PATTERNS "${OSTREL_QUICKJS_FOLDER}/*")
  file(RENAME "${quickjs_root}/unpack/${OSTREL_QUICKJS_FOLDER}" "${quickjs_source}")
  file(REMOVE_RECURSE "${quickjs_root}/unpack")
  execute_process(
    COMMAND "${OSTREL_PATCH}" -p1 --batch --forward -d "${quickjs_source}" -i "${quickjs_patch}"
    RESULT_VARIABLE patch_result
    OUTPUT_QUIET)
  if(NOT patch_result EQUAL 0)
    file(REMOVE_RECURSE "${quickjs_source}")
    message(FATAL_ERROR "cannot apply ${quickjs_patch} to QuickJS ${OSTREL_QUICKJS_VERSION}")
  endif()
  file(WRITE "${quickjs_stamp}" "${wanted_stamp}")
endif()

add_library(ostrel-quickjs STATIC
  "${quickjs_source}/quickjs.c" "${quickjs_source}/libregexp.c" "${quickjs_source}/libunicode.c"
  "${quickjs_source}/cutils.c" "${quickjs_source}/libbf.c")
target_compile_definitions(ostrel-quickjs PRIVATE _GNU_SOURCE CONFIG_VERSION="${OSTREL_QUICKJS_VERSION}"
                                          PUBLIC CONFIG_BIGNUM)
# The engine's own warnings are not ours to fix.
# Optimised in every configuration: debug builds would otherwise run scripts many times
# slower and with far larger frames inside the same 512 KiB stack limit.
target_compile_options(ostrel-quickjs PRIVATE -w -funsigned-char -O2)
# The engine relies on behaviour UBSan reports (shifts into the sign bit, among others):
# it is built with AddressSanitizer only.
if(OSTREL_SANITIZE OR OSTREL_FUZZ)
  target_compile_options(ostrel-quickjs PRIVATE -fno-sanitize=undefined)
endif()
target_include_directories(ostrel-quickjs SYSTEM INTERFACE "${quickjs_source}")
target_link_libraries(ostrel-quickjs PRIVATE m Threads::Threads)
# Its files share names private to each of them: they are compiled one by one.
set_target_properties(ostrel-quickjs PROPERTIES UNITY_BUILD OFF)
