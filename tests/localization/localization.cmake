# The localization tests link the localization objects with a test build of the installed paths,
# which points them at a temporary install tree of each test instead of /usr.
if(TARGET sorvane_localization)
  add_library(sorvane_localization_test_paths OBJECT ${PROJECT_SOURCE_DIR}/localization/sorvane_paths.cpp)
  target_compile_definitions(sorvane_localization_test_paths PRIVATE SORVANE_PATHS_FOR_TESTS)
  target_include_directories(sorvane_localization_test_paths PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(sorvane_localization_test_paths PUBLIC Qt6::Core)

  sorvane_test(NAME test_localization_runner
    SOURCES subprocess_runner_test.cpp
    PARTS base
    LIBS sorvane_localization sorvane_localization_test_paths)
  sorvane_test(NAME test_localization_hpi
    SOURCES hpi_processor_test.cpp
    PARTS base
    LIBS sorvane_localization sorvane_localization_test_paths)
  sorvane_test(NAME test_localization_sensors
    SOURCES localization_processor_test.cpp
    PARTS base
    LIBS sorvane_localization sorvane_localization_test_paths)
  sorvane_test(NAME test_localization_geometry
    SOURCES geo_parser_test.cpp
    PARTS base
    LIBS sorvane_localization sorvane_localization_test_paths)
  sorvane_test(NAME test_localization_cache
    SOURCES system_settings_cache_test.cpp
    PARTS base
    LIBS sorvane_localization sorvane_localization_test_paths)
  sorvane_test(NAME test_localization_locale
    SOURCES comma_locale_test.cpp
    PARTS base
    LIBS sorvane_localization sorvane_localization_test_paths)
  sorvane_test(NAME test_localization_malformed
    SOURCES malformed_input_test.cpp
    PARTS base
    LIBS sorvane_localization sorvane_localization_test_paths)
endif()
