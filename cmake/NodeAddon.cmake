# Node.js add-ons built as plain CMake MODULE libraries.
#
# The add-ons compile against the Node headers installed on the machine and nan
# from node_modules (pinned in package-lock.json, installed by scripts/setup.sh
# with `npm ci`); nothing is downloaded at build time. They link neither libnode
# nor libuv: those symbols come from the node executable that loads them.

find_path(NODE_INCLUDE_DIR node.h PATHS /usr/include/node /usr/local/include/node NO_DEFAULT_PATH)
find_path(NAN_INCLUDE_DIR nan.h PATHS ${CMAKE_SOURCE_DIR}/node_modules/nan NO_DEFAULT_PATH NO_CACHE)

if(NODE_INCLUDE_DIR AND NAN_INCLUDE_DIR AND NODE_EXECUTABLE)
  set(KX_NODE_ADDONS_ENABLED TRUE)
else()
  set(KX_NODE_ADDONS_ENABLED FALSE)
endif()

# Every add-on carries its own copy of the shared support code.
file(GLOB KX_ADDON_SUPPORT_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/addons/support/*.cpp)
list(FILTER KX_ADDON_SUPPORT_SOURCES EXCLUDE REGEX "_(test|fuzz|bench)\\.cpp$")

# kx_add_node_addon(<target> OUTPUT_NAME <file name without .node> SOURCES ...)
# The module lands in ${CMAKE_BINARY_DIR}/addons/<OUTPUT_NAME>.node.
function(kx_add_node_addon TARGET)
  cmake_parse_arguments(A "" "OUTPUT_NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT A_OUTPUT_NAME)
    set(A_OUTPUT_NAME ${TARGET})
  endif()
  add_library(${TARGET} MODULE ${A_SOURCES} ${KX_ADDON_SUPPORT_SOURCES})
  set_target_properties(${TARGET} PROPERTIES
    PREFIX ""
    SUFFIX ".node"
    OUTPUT_NAME ${A_OUTPUT_NAME}
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/addons
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${TARGET} SYSTEM PRIVATE ${NODE_INCLUDE_DIR} ${NAN_INCLUDE_DIR})
  target_include_directories(${TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/addons)
  # The same definitions node-gyp passes, so the headers see the ABI the
  # executable was built with.
  target_compile_definitions(${TARGET} PRIVATE
    BUILDING_NODE_EXTENSION NODE_GYP_MODULE_NAME=addon
    USING_UV_SHARED=1 USING_V8_SHARED=1 V8_DEPRECATION_WARNINGS=1
    _LARGEFILE_SOURCE _FILE_OFFSET_BITS=64 _GLIBCXX_USE_CXX11_ABI=1)
  # C++ exceptions stay on: tasks and conversions report failures by throwing.
  target_compile_options(${TARGET} PRIVATE -fexceptions -Wno-unused-parameter)
  target_link_libraries(${TARGET} PRIVATE ${CMAKE_DL_LIBS} Threads::Threads ${A_LIBS})
  if(KX_SANITIZE)
    # node and V8 are built without RTTI: vptr checks on their objects are noise.
    target_compile_options(${TARGET} PRIVATE -fno-sanitize=vptr)
  endif()
endfunction()

# Sanitizer builds load the instrumented modules into the uninstrumented node
# executable, so the sanitizer runtime is preloaded for the add-on tests.
set(KX_NODE_TEST_ENV "")
if(KX_SANITIZE OR KX_TSAN)
  if(KX_SANITIZE)
    set(_rt libasan.so)
    set(_opts "ASAN_OPTIONS=detect_leaks=0")
  else()
    set(_rt libtsan.so)
    set(_opts "TSAN_OPTIONS=report_signal_unsafe=0 suppressions=${CMAKE_SOURCE_DIR}/addons/node-tsan.supp")
  endif()
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${_rt}
    OUTPUT_VARIABLE _rt_path OUTPUT_STRIP_TRAILING_WHITESPACE)
  list(APPEND KX_NODE_TEST_ENV "LD_PRELOAD=${_rt_path}" "${_opts}")
endif()

# kx_add_node_test(<name> ENV VAR=$<TARGET_FILE:..> ... FILES a.test.js ...)
# Runs `node --test` on the given files with the freshly built modules named
# in the environment.
function(kx_add_node_test NAME)
  cmake_parse_arguments(T "" "TIMEOUT" "ENV;FILES" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # Instrumented modules run several times slower (ThreadSanitizer most): the
  # task-service suite's collection and worker cases alone took over a minute
  # under it on a loaded machine.
  if(KX_SANITIZE OR KX_TSAN)
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * 3")
  endif()
  add_test(NAME ${NAME} COMMAND ${NODE_EXECUTABLE} --test ${T_FILES})
  set_tests_properties(${NAME} PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "${T_ENV};${KX_NODE_TEST_ENV}")
endfunction()
