# Installs the tool and its manual page; debian/ and packaging/dist.sh make
# the release artifacts from this installation.
include(GNUInstallDirs)
install(TARGETS hiflip RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(NOT WIN32)
  install(FILES doc/hiflip.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
