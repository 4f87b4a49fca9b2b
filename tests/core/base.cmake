sorvane_test(NAME test_core_base SOURCES base_test.cpp PARTS base)
