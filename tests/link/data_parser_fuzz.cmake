# libFuzzer target for the data packet decoder. Needs clang:
#   cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DSORVANE_FUZZ=ON
#   cmake --build build-fuzz --target run_fuzz_data_parser
# Build only the fuzz targets in such a tree: the link and base parts get coverage hooks that only
# the fuzzer runtime provides. New inputs go to the build tree; the seeds in data_parser_corpus/
# are only read. The seed corpus is also replayed by test_link_data_parser in every test build.
option(SORVANE_FUZZ "Build the libFuzzer targets (clang only)" OFF)
if(SORVANE_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND TARGET sorvane_link)
  # Coverage feedback for the code under test, not only for the entry point.
  foreach(_part sorvane_link sorvane_base)
    if(TARGET ${_part})
      target_compile_options(${_part} PRIVATE -fsanitize=fuzzer-no-link)
    endif()
  endforeach()
  add_executable(fuzz_data_parser data_parser_fuzz.cpp)
  target_include_directories(fuzz_data_parser PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(fuzz_data_parser PRIVATE -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer)
  target_link_options(fuzz_data_parser PRIVATE -fsanitize=fuzzer,address,undefined)
  sorvane_link_parts(fuzz_data_parser link)
  set(_fuzz_corpus ${CMAKE_CURRENT_BINARY_DIR}/fuzz_data_parser_corpus)
  add_custom_target(run_fuzz_data_parser
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_fuzz_corpus}
    COMMAND fuzz_data_parser -max_total_time=120 -max_len=4096 ${_fuzz_corpus}
            ${CMAKE_CURRENT_SOURCE_DIR}/data_parser_corpus
    DEPENDS fuzz_data_parser
    USES_TERMINAL)
endif()
