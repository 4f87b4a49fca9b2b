if(TARGET sorvane_sim)
  sorvane_test(NAME test_core_connection SOURCES system_connection_test.cpp PARTS core LIBS sorvane_sim)
endif()
