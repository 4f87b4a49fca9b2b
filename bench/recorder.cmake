# The recorder under load: ProcessData per block, the writer's sustained rate and its buffer
# memory, beside MNE-Python saving the same data (run with --mne).
if(TARGET sorvane_recording)
  add_executable(bench_recorder recorder_bench.cpp)
  sorvane_link_parts(bench_recorder recording)
  target_link_libraries(bench_recorder PRIVATE benchmark::benchmark)
  target_compile_definitions(bench_recorder PRIVATE SORVANE_BENCH_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
endif()
