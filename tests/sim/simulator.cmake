if(TARGET sorvane_sim AND TARGET sorvane-chassis-sim AND TARGET sorvane_link)
  sorvane_test(NAME test_sim_simulator SOURCES simulator_test.cpp PARTS link LIBS sorvane_sim)
  add_dependencies(test_sim_simulator sorvane-chassis-sim)
  target_compile_definitions(test_sim_simulator PRIVATE
    SORVANE_CHASSIS_SIM_PROGRAM="$<TARGET_FILE:sorvane-chassis-sim>")
endif()
