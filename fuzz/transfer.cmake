ob_add_fuzzer(http_response ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_http_response.cpp)
ob_add_fuzzer(ftp_reply ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_ftp_reply.cpp)
