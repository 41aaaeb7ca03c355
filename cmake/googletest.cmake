# GoogleTest: the installed package, or for a cross build its sources, which
# Debian's googletest package ships.
if(CMAKE_CROSSCOMPILING)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  target_compile_options(gtest PRIVATE ${HIFLIP_TESTS_OPTIMIZE})
  target_compile_options(gtest_main PRIVATE ${HIFLIP_TESTS_OPTIMIZE})
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)
