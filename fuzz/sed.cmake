ob_add_fuzzer(sed ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_sed.cpp)
