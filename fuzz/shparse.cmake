ob_add_fuzzer(shparse ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_shparse.cpp)
