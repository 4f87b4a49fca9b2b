sorvane_test(NAME test_link_connection_end SOURCES connection_end_test.cpp PARTS link LIBS sorvane_sim)
