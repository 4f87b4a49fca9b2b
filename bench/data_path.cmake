# Data path throughput: values per second from ParseData to a no-op callbackDataReady, with and
# without a recorder, and heap allocations per packet in steady state.
if(TARGET sorvane_core AND TARGET sorvane_sim)
  add_executable(bench_data_path data_path_bench.cpp)
  sorvane_link_parts(bench_data_path core)
  target_link_libraries(bench_data_path PRIVATE sorvane_sim benchmark::benchmark)
endif()
