# sorvane-acquire: the example acquisition program, linked against the shared library like any
# application. Without --host it runs the chassis simulator, so it is built after it.
if(TARGET sorvane)
  add_executable(sorvane-acquire sorvane_acquire.cpp chassis_simulator_process.cpp)
  target_link_libraries(sorvane-acquire PRIVATE sorvane)
  target_include_directories(sorvane-acquire PRIVATE ${PROJECT_SOURCE_DIR})
  if(TARGET sorvane-chassis-sim)
    add_dependencies(sorvane-acquire sorvane-chassis-sim)
  endif()
endif()
