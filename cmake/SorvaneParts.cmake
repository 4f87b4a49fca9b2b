# sorvane_part(NAME part DEPENDS other parts... [SOURCES ...])
#   Declares the object library sorvane_<part> from the .cpp files of the current folder. Its
#   dependencies are other parts; tests and tools link a part together with everything it needs
#   through sorvane_link_parts().
function(sorvane_part)
  cmake_parse_arguments(P "" "NAME" "DEPENDS;SOURCES" ${ARGN})
  if(NOT P_SOURCES)
    file(GLOB P_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT P_SOURCES)
    return()  # a folder with headers only so far
  endif()
  add_library(sorvane_${P_NAME} OBJECT ${P_SOURCES})
  target_include_directories(sorvane_${P_NAME} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}> $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/proto>)
  target_link_libraries(sorvane_${P_NAME} PUBLIC
    Qt6::Core Eigen3::Eigen spdlog::spdlog fmt::fmt nlohmann_json::nlohmann_json
    protobuf::libprotobuf OpenSSL::SSL OpenSSL::Crypto ssh Threads::Threads)
  # Every part may include the generated protocol headers, so they are made first.
  if(NOT P_NAME STREQUAL "proto")
    add_dependencies(sorvane_${P_NAME} sorvane_proto)
  endif()
  set_target_properties(sorvane_${P_NAME} PROPERTIES
    SORVANE_DEPENDS "${P_DEPENDS}" SORVANE_SOURCE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  set_property(GLOBAL APPEND PROPERTY SORVANE_PARTS ${P_NAME})
endfunction()

# Collects a part and, recursively, the parts it depends on.
function(_sorvane_collect part out)
  set(seen ${${out}})
  if(part IN_LIST seen)
    return()
  endif()
  if(NOT TARGET sorvane_${part})
    return()  # a part without sources yet
  endif()
  list(APPEND seen ${part})
  get_target_property(deps sorvane_${part} SORVANE_DEPENDS)
  if(deps)
    foreach(dep IN LISTS deps)
      _sorvane_collect(${dep} seen)
    endforeach()
  endif()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# sorvane_link_parts(target part...): links the objects of the parts and of all they depend on.
function(sorvane_link_parts target)
  set(all "")
  foreach(part IN LISTS ARGN)
    _sorvane_collect(${part} all)
  endforeach()
  foreach(part IN LISTS all)
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:sorvane_${part}>)
    target_link_libraries(${target} PRIVATE sorvane_${part})
  endforeach()
endfunction()

# sorvane_test(NAME name SOURCES ... PARTS ... [LIBS ...])
#   A GoogleTest executable whose tests ctest runs one by one, in parallel.
function(sorvane_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;PARTS;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  sorvane_link_parts(${T_NAME} ${T_PARTS})
  target_link_libraries(${T_NAME} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main ${T_LIBS})
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "SORVANE_SOURCE_DIR=${PROJECT_SOURCE_DIR};SORVANE_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()

# Includes every *.cmake file of the current folder: each group of tests or benchmarks keeps its
# own fragment.
macro(sorvane_include_fragments)
  file(GLOB _fragments CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  foreach(_fragment IN LISTS _fragments)
    include(${_fragment})
  endforeach()
endmacro()
