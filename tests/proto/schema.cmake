sorvane_test(NAME test_proto_schema SOURCES schema_test.cpp PARTS proto)
