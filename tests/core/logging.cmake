sorvane_test(NAME test_core_logging SOURCES logging_test.cpp PARTS core)
