# Installation: the shared library, its public headers under include/sorvane/<folder>/, the
# chassis simulator, a CMake package (Sorvane::sorvane) and a pkg-config file.
include(CMakePackageConfigHelpers)

install(TARGETS sorvane EXPORT SorvaneTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET sorvane-chassis-sim)
  install(TARGETS sorvane-chassis-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# The public headers: what an application includes and what those include, nothing else.
set(SORVANE_PUBLIC_HEADERS
  base/hpi_types.h
  base/recording_helmet_info.h
  base/sample_block.h
  base/sensor_mode.h
  base/sorvane_export.h
  base/sorvane_log_level.h
  base/sorvane_model.h
  base/sorvane_utils.h
  base/sorvane_version.h
  base/stream_types.h
  link/chassis_disconnect_reason.h
  link/cmd_types.h
  link/device_discovery.h
  link/secure_connection.h
  link/sftp_client_config.h
  link/stream_id.h
  link/stream_trigger.h
  link/tls_trust.h
  localization/geo_parser.h
  localization/hpi_processor.h
  localization/localization_processor.h
  localization/localization_result.h
  localization/sorvane_paths.h
  localization/subprocess_runner.h
  localization/system_settings_cache.h
  recording/bids_writer.h
  recording/channels_file.h
  recording/fiff_reader.h
  recording/recording_params.h
  core/callback_handler.h
  core/callback_handler_logger.h
  core/sorvane_mgr.h
  core/sorvane_system.h)
foreach(header IN LISTS SORVANE_PUBLIC_HEADERS)
  get_filename_component(folder ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/sorvane/${folder})
endforeach()

install(EXPORT SorvaneTargets NAMESPACE Sorvane:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Sorvane)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/SorvaneConfig.cmake.in
  ${PROJECT_BINARY_DIR}/SorvaneConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Sorvane)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/SorvaneConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/SorvaneConfig.cmake ${PROJECT_BINARY_DIR}/SorvaneConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Sorvane)

configure_file(${PROJECT_SOURCE_DIR}/cmake/sorvane.pc.in ${PROJECT_BINARY_DIR}/sorvane.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/sorvane.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
