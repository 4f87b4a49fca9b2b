sorvane_test(NAME test_link_connection SOURCES chassis_connection_test.cpp PARTS link LIBS sorvane_sim)
