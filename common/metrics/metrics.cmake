# Included from common/CMakeLists.txt. Every .cc in common/metrics belongs to common_metrics;
# every *_test.cc joins its test binary.
file(GLOB COMMON_METRICS_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/metrics/*.cc)
set(COMMON_METRICS_TESTS ${COMMON_METRICS_SOURCES})
list(FILTER COMMON_METRICS_SOURCES EXCLUDE REGEX "_test\\.cc$")
list(FILTER COMMON_METRICS_TESTS INCLUDE REGEX "_test\\.cc$")
add_library(common_metrics STATIC ${COMMON_METRICS_SOURCES})
target_link_libraries(common_metrics PUBLIC common_json common_platform PkgConfig::RE2)
if(COMMON_METRICS_TESTS)
  agent_unit_test(common_metrics_test SOURCES ${COMMON_METRICS_TESTS} LIBS common_metrics)
endif()
