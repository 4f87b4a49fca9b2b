# Decoder throughput: values per second through DataParser::Parse for a full system's packets,
# beside memcpy of the same bytes.
if(TARGET sorvane_sim AND TARGET sorvane_link)
  add_executable(bench_data_parser data_parser_bench.cpp)
  sorvane_link_parts(bench_data_parser link)
  target_link_libraries(bench_data_parser PRIVATE sorvane_sim benchmark::benchmark)
endif()
