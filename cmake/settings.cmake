# Compiler settings shared by every target of the project.

# 64-bit file offsets and time_t on every architecture, for every target and for the libraries'
# inline code that they include. On a 32-bit target (armhf) glibc otherwise keeps a 32-bit off_t
# and time_t: a cache or a file past 2 GiB fails to open or stat (EOVERFLOW), pread and pwrite
# offsets wrap, times past January 2038 wrap when converted (log lines, the status file, the
# timer thread's waits for a far deadline). glibc 2.34 and later map the calls to their 64-bit
# forms; on 64-bit targets both are no-ops. No library interface the satellite calls takes a
# time_t or off_t (OpenSSL's time functions are not used), so mixing with the distribution's
# 32-bit-time_t builds of the libraries is safe.
add_compile_definitions(_FILE_OFFSET_BITS=64 _TIME_BITS=64)
add_library(agent_build_settings INTERFACE)
target_compile_features(agent_build_settings INTERFACE cxx_std_20)
target_compile_options(agent_build_settings INTERFACE
  -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wformat=2 -Wvla)
if(AGENT_WARNINGS_AS_ERRORS)
  target_compile_options(agent_build_settings INTERFACE -Werror)
endif()
target_include_directories(agent_build_settings INTERFACE ${PROJECT_SOURCE_DIR})

# Every function and object in a section of its own, so that the linker drops what the binary
# never uses from the project's static libraries: a smaller binary, and fewer of its pages
# resident.
if(NOT AGENT_SANITIZE)
  target_compile_options(agent_build_settings INTERFACE -ffunction-sections -fdata-sections)
  target_link_options(agent_build_settings INTERFACE -Wl,--gc-sections)
endif()

if(AGENT_SANITIZE)
  target_compile_options(agent_build_settings INTERFACE
    -fsanitize=${AGENT_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(agent_build_settings INTERFACE -fsanitize=${AGENT_SANITIZE})
  # 32-bit ARM code is Thumb by default, whose function addresses are odd (the Thumb bit): the
  # alignment check would take every reference to a function (a decoder passed as F&&) for a
  # misaligned one. Sanitized builds use the ARM instruction set, which keeps that check for data.
  if(CMAKE_SYSTEM_PROCESSOR STREQUAL "arm")
    target_compile_options(agent_build_settings INTERFACE -marm)
  endif()
endif()

# Adds a unit-test executable made of the given sources, linked to the given libraries.
function(agent_unit_test name)
  if(NOT AGENT_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  set_property(GLOBAL APPEND PROPERTY AGENT_UNIT_TEST_TARGETS ${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main agent_build_settings)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)
endfunction()

# The Boost.Beast translation units take minutes to optimise under the sanitizers; they are
# compiled without optimisation there (they only move bytes between sockets).
function(agent_heavy_template_sources)
  if(AGENT_SANITIZE)
    set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS "-O0")
  endif()
endfunction()
