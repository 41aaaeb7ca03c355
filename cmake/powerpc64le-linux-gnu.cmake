# 64-bit POWER Linux, little-endian (ppc64el). Its systems often have
# 64 KiB pages, which QEMU gives the programs under test too.
set(hiflip_processor ppc64le)
set(hiflip_triplet powerpc64le-linux-gnu)
set(hiflip_qemu qemu-ppc64le)
set(hiflip_qemu_options -p 65536)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
