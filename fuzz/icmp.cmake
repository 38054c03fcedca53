ob_add_fuzzer(icmp ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_icmp.cpp)
