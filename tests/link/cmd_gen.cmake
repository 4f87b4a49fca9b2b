sorvane_test(NAME test_link_cmd_gen SOURCES cmd_gen_test.cpp PARTS link)
