# sorvane-acquire as a child process: bad input, and a whole run against the simulator read back
# with MNE-Python.
if(TARGET sorvane-acquire AND TARGET sorvane-chassis-sim AND TARGET sorvane_sim AND TARGET sorvane_link)
  sorvane_test(NAME test_examples_acquire SOURCES acquire_test.cpp PARTS link LIBS sorvane_sim)
  add_dependencies(test_examples_acquire sorvane-acquire sorvane-chassis-sim)
  target_compile_definitions(test_examples_acquire PRIVATE
    SORVANE_ACQUIRE_PROGRAM="$<TARGET_FILE:sorvane-acquire>"
    READ_RECORDING_SCRIPT="${CMAKE_CURRENT_SOURCE_DIR}/read_recording.py")
endif()
