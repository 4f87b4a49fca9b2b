sorvane_test(NAME test_link_stream_id SOURCES stream_id_test.cpp PARTS link)
