# The HPI fit's wrapper is looked up under a temporary install tree of the test: this test links
# every part except the installed paths, and a test build of the paths in their place.
if(TARGET sorvane_sim AND TARGET sorvane_core)
  add_library(sorvane_core_test_paths OBJECT ${PROJECT_SOURCE_DIR}/localization/sorvane_paths.cpp)
  target_compile_definitions(sorvane_core_test_paths PRIVATE SORVANE_PATHS_FOR_TESTS)
  target_include_directories(sorvane_core_test_paths PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(sorvane_core_test_paths PUBLIC Qt6::Core spdlog::spdlog fmt::fmt)

  add_executable(test_core_hpi_disconnect system_hpi_disconnect_test.cpp)
  get_property(_core_test_parts GLOBAL PROPERTY SORVANE_PARTS)
  list(REMOVE_ITEM _core_test_parts localization_paths)
  foreach(part IN LISTS _core_test_parts)
    target_sources(test_core_hpi_disconnect PRIVATE $<TARGET_OBJECTS:sorvane_${part}>)
    target_link_libraries(test_core_hpi_disconnect PRIVATE sorvane_${part})
  endforeach()
  target_sources(test_core_hpi_disconnect PRIVATE $<TARGET_OBJECTS:sorvane_core_test_paths>)
  target_link_libraries(test_core_hpi_disconnect PRIVATE
    GTest::gtest GTest::gmock GTest::gtest_main sorvane_sim)
  target_include_directories(test_core_hpi_disconnect PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  gtest_discover_tests(test_core_hpi_disconnect DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "SORVANE_SOURCE_DIR=${PROJECT_SOURCE_DIR};SORVANE_BINARY_DIR=${PROJECT_BINARY_DIR}")
endif()
