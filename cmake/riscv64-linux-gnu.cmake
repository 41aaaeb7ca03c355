# 64-bit RISC-V Linux (RV64GC).
set(hiflip_processor riscv64)
set(hiflip_triplet riscv64-linux-gnu)
set(hiflip_qemu qemu-riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
