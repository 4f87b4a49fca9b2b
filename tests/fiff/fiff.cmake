sorvane_test(NAME test_fiff
  SOURCES fiff_roundtrip_test.cpp fiff_mne_test.cpp fiff_large_file_test.cpp
    fiff_corrupt_file_test.cpp
  PARTS fiff)
