# Gives the Windows executable its version resource, which Explorer's
# Details tab shows, and its application manifest.
enable_language(RC)
set(HIFLIP_MANIFEST ${PROJECT_SOURCE_DIR}/packaging/windows/hiflip.exe.manifest)
configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/hiflip.rc.in ${CMAKE_BINARY_DIR}/hiflip.rc @ONLY)
target_sources(hiflip PRIVATE ${CMAKE_BINARY_DIR}/hiflip.rc)
# windres reports no dependencies: a changed manifest must still rebuild.
set_source_files_properties(${CMAKE_BINARY_DIR}/hiflip.rc PROPERTIES OBJECT_DEPENDS ${HIFLIP_MANIFEST})
