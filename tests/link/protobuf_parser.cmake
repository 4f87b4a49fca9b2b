# The message parser, applied to a real system object (it is built with the core part).
if(TARGET sorvane_core AND TARGET sorvane_sim)
  sorvane_test(NAME test_link_protobuf_parser SOURCES protobuf_parser_test.cpp PARTS core LIBS sorvane_sim)
endif()
