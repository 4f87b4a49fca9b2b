# Sensor, stream and chassis commands of the system object, decoded from what a simulated chassis
# received over a real connection.
if(TARGET sorvane_core AND TARGET sorvane_sim)
  sorvane_test(NAME test_core_commands SOURCES system_commands_test.cpp PARTS core LIBS sorvane_sim)
endif()
