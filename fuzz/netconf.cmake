ob_add_fuzzer(netconf ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_netconf.cpp)
