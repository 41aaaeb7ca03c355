# 64-bit IBM Z Linux: the big-endian build.
set(hiflip_processor s390x)
set(hiflip_triplet s390x-linux-gnu)
set(hiflip_qemu qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
