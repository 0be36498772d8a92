# The phone's toolchain on a Debian machine: clang 16 with LLVM's C++ library (libc++), as Termux builds.
#   cmake -S . -B build-libcxx -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/clang-libcxx.cmake
# The packaged GoogleTest is built against libstdc++, so the tests link one built here from its source.
set(CMAKE_C_COMPILER clang-16)
set(CMAKE_CXX_COMPILER clang++-16)
set(CMAKE_CXX_FLAGS_INIT "-stdlib=libc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-stdlib=libc++")
set(TESSALY_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's source tree, built with this toolchain")
