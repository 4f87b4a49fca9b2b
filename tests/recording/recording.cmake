sorvane_test(NAME test_recording_tables
  SOURCES channels_file_test.cpp recording_description_test.cpp
  PARTS recording)
sorvane_test(NAME test_recording_fif_recorder
  SOURCES fif_recorder_test.cpp
  PARTS recording)
sorvane_test(NAME test_recording_disk
  SOURCES fif_recorder_disk_test.cpp
  PARTS recording)
