# Toolchain of the self-contained 32-bit executable (scripts/build-i386.sh):
# Debian's multilib g++ with -m32 against the :i386 multiarch packages, and
# qemu-i386 to run what the build itself runs (the trust-store generator,
# gtest discovery, CTest).
#
# SSE2 arithmetic for doubles: x87 code keeps excess precision in registers,
# so a result (an entropy, for one) can differ from the 64-bit build's in the
# last bit, and that bit shows in the JSON output.
#
# Flags given on the command line (CMAKE_CXX_FLAGS) replace these _INIT flags:
# keep -m32 in them.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-m32 -msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-m32 -msse2 -mfpmath=sse")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(PKG_CONFIG_EXECUTABLE i686-linux-gnu-pkg-config CACHE FILEPATH "")
find_program(ZORV_QEMU_I386 qemu-i386 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${ZORV_QEMU_I386})
