# The phone's processor on a Debian machine: g++ for 64-bit ARM with the :arm64 libraries installed beside the
# machine's own (multiarch), and qemu to run the test programs.
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
# Libraries and CMake packages come from /usr/lib/aarch64-linux-gnu, never from the machine's own folder.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
# The programs load the :arm64 C library's own loader (/lib/ld-linux-aarch64.so.1). Not the cross toolchain's
# copy in /usr/aarch64-linux-gnu: that loader with the other package's libc.so.6 (Debian updates the two at
# different times) hangs in the first pthread_create.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static;-L;/)
