# The whole road at the largest system: simulator program -> TLS -> decoder -> sample blocks ->
# recorder; the library's CPU share of one core and its peak memory.
if(TARGET sorvane_core AND TARGET sorvane-chassis-sim)
  add_executable(bench_end_to_end end_to_end_bench.cpp)
  sorvane_link_parts(bench_end_to_end core)
  target_link_libraries(bench_end_to_end PRIVATE benchmark::benchmark)
  add_dependencies(bench_end_to_end sorvane-chassis-sim)
  target_compile_definitions(bench_end_to_end PRIVATE
    SORVANE_CHASSIS_SIM_PROGRAM="$<TARGET_FILE:sorvane-chassis-sim>")
endif()
