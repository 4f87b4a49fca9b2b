# The data path, filter and trigger set-up and recording control of the system object, fed by the
# message parser and by packets from the simulator's packet builder.
if(TARGET sorvane_core AND TARGET sorvane_sim)
  sorvane_test(NAME test_core_data_path SOURCES data_path_test.cpp triggers_test.cpp recording_control_test.cpp PARTS core LIBS sorvane_sim)
endif()

# End to end over TLS against the chassis simulator on 127.0.0.147, read back with MNE-Python.
if(TARGET sorvane_core AND TARGET sorvane_sim)
  sorvane_test(NAME test_core_data_path_e2e SOURCES end_to_end_test.cpp PARTS core LIBS sorvane_sim)
endif()
