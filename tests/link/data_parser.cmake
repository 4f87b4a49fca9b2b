sorvane_test(NAME test_link_data_parser
  SOURCES data_parser_test.cpp data_parser_corpus_test.cpp
  PARTS link LIBS sorvane_sim)
