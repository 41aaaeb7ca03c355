# Installs the tool and its manual page, and describes the Debian package
# that `cpack -G DEB` makes from that installation.
include(GNUInstallDirs)
install(TARGETS hiflip RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(NOT WIN32)
  install(FILES doc/hiflip.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

set(HIFLIP_MAINTAINER "hiflip developers <hiflip@localhost>" CACHE STRING
  "Maintainer named in the Debian package")

set(CPACK_PACKAGE_NAME hiflip)
set(CPACK_PACKAGE_VENDOR "hiflip developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "copy a file with the top bit of every byte inverted")
set(CPACK_PACKAGE_DESCRIPTION
  "hiflip writes a copy of a file in which every byte is shifted by 128 modulo 256,
so running it on its own output gives the input back. It handles files of any
size in constant memory, at the speed of a plain copy, and refuses to
overwrite its input under any name.")
set(CPACK_PACKAGE_CONTACT "${HIFLIP_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${HIFLIP_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The library dependencies come from the binary itself.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
