# Build helpers shared by the whole tree.
include(GoogleTest)

# Environment of every test under a sanitizer build; tests that start our
# programs as processes pass it on (the GLib and libpulse threads are not
# instrumented, see tests/support/tsan.supp).
set(KX_TEST_ENVIRONMENT)
if(KX_TSAN)
  set(KX_TEST_ENVIRONMENT "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/tsan.supp")
endif()

# Programs the build itself runs (generators) are built without a sanitizer:
# they are not what the sanitizer builds test, and a report inside a library
# they use (Qt's own thread teardown, say) would stop the build before a
# single test has run.
function(kx_build_tool TARGET)
  foreach(_prop COMPILE_OPTIONS LINK_OPTIONS)
    get_target_property(_opts ${TARGET} ${_prop})
    if(_opts)
      list(FILTER _opts EXCLUDE REGEX "^-f(no-)?sanitize")
      set_property(TARGET ${TARGET} PROPERTY ${_prop} ${_opts})
    endif()
  endforeach()
endfunction()

# One GoogleTest executable from every *_test.cpp directly inside DIR.
#   kx_add_tests(NAME kx_base_tests DIR ${CMAKE_CURRENT_SOURCE_DIR}/base LIBS KXDeskbeamWork)
function(kx_add_tests)
  cmake_parse_arguments(T "" "NAME;DIR" "LIBS;EXTRA_SOURCES;PROPERTIES" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${T_DIR}/*_test.cpp)
  if(NOT _srcs)
    return()
  endif()
  add_executable(${T_NAME} ${_srcs} ${T_EXTRA_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${T_NAME} PRIVATE
    KX_SOURCE_DIR="${CMAKE_SOURCE_DIR}" KX_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set(_env)
  if(KX_TEST_ENVIRONMENT)
    set(_env ENVIRONMENT "${KX_TEST_ENVIRONMENT}")
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 ${_env} ${T_PROPERTIES})
endfunction()

# Fuzz targets: every *_fuzz.cpp directly inside DIR defines LLVMFuzzerTestOneInput.
# With KX_FUZZ (clang) each becomes a libFuzzer binary; otherwise each is linked
# with a small driver that replays its seed corpus (DIR/<stem>_corpus) and a
# deterministic stream of mutated inputs, and runs as an ordinary test.
function(kx_add_fuzzers)
  cmake_parse_arguments(F "" "DIR" "LIBS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${F_DIR}/*_fuzz.cpp)
  foreach(_src ${_srcs})
    get_filename_component(_stem ${_src} NAME_WE)
    set(_name kxfuzz_${_stem})
    if(KX_FUZZ)
      add_executable(${_name} ${_src})
      target_compile_options(${_name} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
      target_link_options(${_name} PRIVATE -fsanitize=fuzzer,address,undefined)
      target_link_libraries(${_name} PRIVATE ${F_LIBS})
    else()
      add_executable(${_name} ${_src} ${CMAKE_SOURCE_DIR}/tests/support/fuzz_replay_main.cpp)
      target_link_libraries(${_name} PRIVATE ${F_LIBS})
      add_test(NAME fuzz_replay.${_stem} COMMAND ${_name} ${F_DIR}/${_stem}_corpus)
      set_tests_properties(fuzz_replay.${_stem} PROPERTIES TIMEOUT 300)
      if(KX_TEST_ENVIRONMENT)
        set_tests_properties(fuzz_replay.${_stem} PROPERTIES ENVIRONMENT "${KX_TEST_ENVIRONMENT}")
      endif()
    endif()
  endforeach()
endfunction()

# Benchmarks: every *_bench.cpp directly inside DIR becomes one Google Benchmark binary.
function(kx_add_benchmarks)
  cmake_parse_arguments(B "" "DIR" "LIBS" ${ARGN})
  if(NOT KX_BENCH OR NOT benchmark_FOUND)
    return()
  endif()
  file(GLOB _srcs CONFIGURE_DEPENDS ${B_DIR}/*_bench.cpp)
  foreach(_src ${_srcs})
    get_filename_component(_stem ${_src} NAME_WE)
    add_executable(kxbench_${_stem} ${_src})
    target_link_libraries(kxbench_${_stem} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
    target_compile_definitions(kxbench_${_stem} PRIVATE
      KX_SOURCE_DIR="${CMAKE_SOURCE_DIR}" KX_BINARY_DIR="${CMAKE_BINARY_DIR}")
  endforeach()
endfunction()
