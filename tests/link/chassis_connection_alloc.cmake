# A separate executable: it replaces the global operator new to count allocations.
sorvane_test(NAME test_link_connection_alloc SOURCES chassis_connection_alloc_test.cpp PARTS link LIBS sorvane_sim)
