ob_add_fuzzer(dns ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_dns.cpp)
