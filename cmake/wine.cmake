# Runs the Windows build's tests under Wine's 64-bit loader, which Debian
# keeps in Wine's library folder rather than on PATH.
find_program(HIFLIP_WINE64 wine64 PATHS /usr/lib/wine /usr/lib64/wine NO_DEFAULT_PATH REQUIRED)
find_program(HIFLIP_WINESERVER NAMES wineserver64 wineserver PATHS /usr/lib/wine /usr/lib64/wine NO_DEFAULT_PATH REQUIRED)
set(HIFLIP_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.sh.in ${CMAKE_BINARY_DIR}/wine-run.sh
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE
  @ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run.sh)

# Making a prefix takes Wine a while: do it once while building, not inside
# the first test.
add_custom_command(OUTPUT ${HIFLIP_WINEPREFIX}/system.reg
  COMMAND ${CMAKE_BINARY_DIR}/wine-run.sh wineboot --init </dev/null >/dev/null 2>&1
  COMMENT "Making the Wine prefix")
add_custom_target(wine_prefix ALL DEPENDS ${HIFLIP_WINEPREFIX}/system.reg)
