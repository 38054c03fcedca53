# Flags shared by every program of the tree.
set(CMAKE_C_FLAGS_RELEASE "-Os -DNDEBUG")
set(CMAKE_CXX_FLAGS_RELEASE "-Os -DNDEBUG")
# Large files on the 32-bit target too.
add_compile_definitions(_FILE_OFFSET_BITS=64)
# Every program is single-threaded: function-local statics need no guards
# (which would also pull the C++ runtime's exception support in).
add_compile_options(-Wall -Wextra -Werror -fno-rtti -fno-threadsafe-statics -ffunction-sections -fdata-sections)
if(CMAKE_BUILD_TYPE STREQUAL "Release" OR CMAKE_BUILD_TYPE STREQUAL "MinSizeRel")
  add_link_options(-Wl,--gc-sections -Wl,-O1 -Wl,--as-needed)
endif()
# The C++ runtime is linked in statically so start-up loads only the C library.
add_link_options(-static-libstdc++ -static-libgcc)

if(OB_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=address,undefined)
endif()

if(OB_FUZZ)
  # Coverage for every library the fuzz targets link.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=address,undefined)
endif()

# Everything but the shell is built without exception support.
set(OB_NOEXCEPT_FLAGS -fno-exceptions -fno-asynchronous-unwind-tables)

# Static copies of the small libraries, so start-up does not load them.
function(ob_find_static_lib var name)
  find_library(${var} NAMES lib${name}.a ${name} REQUIRED)
endfunction()

# Registers every test_*.py file in DIR as one CTest test.
function(ob_add_pytests dir label)
  file(GLOB _pyfiles CONFIGURE_DEPENDS ${dir}/test_*.py)
  foreach(f IN LISTS _pyfiles)
    get_filename_component(_n ${f} NAME_WE)
    add_test(NAME py.${label}.${_n}
             COMMAND ${OB_PYTHON} -m pytest -q -p no:cacheprovider ${OB_PYTEST_ARGS} ${f}
             WORKING_DIRECTORY ${dir})
    set_tests_properties(py.${label}.${_n} PROPERTIES
      ENVIRONMENT "${OB_TEST_ENV}" LABELS "pytest;${label}" TIMEOUT 900)
  endforeach()
endfunction()

# Registers a GoogleTest binary with CTest.
function(ob_add_gtest target)
  target_link_libraries(${target} PRIVATE GTest::gtest_main)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 120 PROPERTIES LABELS unit TIMEOUT 300)
endfunction()
