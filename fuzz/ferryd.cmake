# ferryd: the configuration parser, and one session's control input.
if(TARGET ferryd_core)
  ob_add_fuzzer(ferryd_config ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_ferryd_config.cpp LIBS ferryd_core)
  ob_add_fuzzer(ferryd_command ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_ferryd_command.cpp LIBS ferryd_core)
endif()
