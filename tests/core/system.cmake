sorvane_test(NAME test_core_system
  SOURCES system_model_test.cpp system_idents_test.cpp system_command_response_test.cpp
          system_cache_test.cpp reentrant_mutex_test.cpp system_status_message_test.cpp
  PARTS core)
