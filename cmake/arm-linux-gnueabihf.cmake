# 32-bit ARM Linux (ARMv7, hard float): the build where off_t, size_t and
# the block counts are narrower than 64 bits.
set(hiflip_processor armv7l)
set(hiflip_triplet arm-linux-gnueabihf)
set(hiflip_qemu qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
