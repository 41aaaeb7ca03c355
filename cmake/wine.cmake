# Runs the Windows build's tests under Wine's loader for its width (Debian
# keeps both in Wine's library folder rather than on PATH), in a prefix of
# that width, served by the 64-bit wineserver as Debian's own wrapper does.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  find_program(HIFLIP_WINE64 wine64 PATHS /usr/lib/wine /usr/lib64/wine NO_DEFAULT_PATH REQUIRED)
  set(HIFLIP_WINE ${HIFLIP_WINE64})
  set(HIFLIP_WINEARCH win64)
else()
  include(${CMAKE_CURRENT_LIST_DIR}/wine32.cmake)
  set(HIFLIP_WINE ${HIFLIP_WINE32})
  set(HIFLIP_WINEARCH win32)
endif()
find_program(HIFLIP_WINESERVER NAMES wineserver64 wineserver PATHS /usr/lib/wine /usr/lib64/wine NO_DEFAULT_PATH REQUIRED)
set(HIFLIP_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.sh.in ${CMAKE_BINARY_DIR}/wine-run.sh
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE
  @ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run.sh)

# Making a prefix takes Wine a while: do it once while building, not inside
# the first test.
if(NOT DEFINED HIFLIP_WINE32_UNABLE)
  add_custom_command(OUTPUT ${HIFLIP_WINEPREFIX}/system.reg
    COMMAND ${CMAKE_BINARY_DIR}/wine-run.sh wineboot --init </dev/null >/dev/null 2>&1
    COMMENT "Making the Wine prefix")
  add_custom_target(wine_prefix ALL DEPENDS ${HIFLIP_WINEPREFIX}/system.reg)
endif()
