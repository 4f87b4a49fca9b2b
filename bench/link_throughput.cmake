# Data-link throughput: simulator -> TLS -> framing -> a no-op ParseData, beside raw TLS reads of
# the same bytes on the same loopback.
if(TARGET sorvane_sim AND TARGET sorvane_link)
  add_executable(bench_link_throughput link_throughput_bench.cpp)
  sorvane_link_parts(bench_link_throughput link)
  target_link_libraries(bench_link_throughput PRIVATE sorvane_sim benchmark::benchmark)
endif()
