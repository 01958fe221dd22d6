# The appliance target: 32-bit big-endian PowerPC Linux, static binaries run
# under qemu-user (binfmt is not registered, so CTest calls the emulator).
#   cmake -S . -B build-ppc -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-ppc.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR powerpc)

set(GW_TARGET_TRIPLET powerpc-linux-gnu)
set(CMAKE_C_COMPILER ${GW_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${GW_TARGET_TRIPLET}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${GW_TARGET_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# time_t and off_t are 32-bit on this target otherwise: dates past 2038 and
# files past 2 GiB would break.
set(GW_TARGET_C_FLAGS "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
# The appliance's flash is small: size before speed, and every function and
# datum in a section of its own, so the linker drops what no program uses.
string(APPEND GW_TARGET_C_FLAGS " -ffunction-sections -fdata-sections")
set(CMAKE_C_FLAGS_INIT "${GW_TARGET_C_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${GW_TARGET_C_FLAGS}")
set(CMAKE_C_FLAGS_RELEASE_INIT "-Os -DNDEBUG")
set(CMAKE_CXX_FLAGS_RELEASE_INIT "-Os -DNDEBUG")
# The appliance's kernel has 4 KiB pages: no padding of the file to 64 KiB.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--gc-sections -Wl,-z,max-page-size=4096")

find_program(GW_QEMU_PPC qemu-ppc-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${GW_QEMU_PPC})
