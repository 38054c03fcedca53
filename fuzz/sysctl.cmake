ob_add_fuzzer(sysctl ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_sysctl.cpp)
