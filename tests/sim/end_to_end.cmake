# The library end to end against the simulated chassis.
if(TARGET sorvane_sim AND TARGET sorvane_core)
  sorvane_test(NAME test_sim_end_to_end SOURCES end_to_end_test.cpp PARTS core LIBS sorvane_sim)
endif()
