# Reading the HPI fit's output and the localization's locations file, saving the settings cache,
# and starting and collecting an external program.
if(TARGET sorvane_localization)
  add_executable(bench_localization localization_bench.cpp)
  sorvane_link_parts(bench_localization localization)
  target_link_libraries(bench_localization PRIVATE benchmark::benchmark)
endif()
