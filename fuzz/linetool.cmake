if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_linetool.cpp)
  ob_add_fuzzer(linetool ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_linetool.cpp LIBS linetool_core)
endif()
