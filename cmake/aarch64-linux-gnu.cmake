# Builds for 64-bit ARM on an x86-64 Debian machine with the distribution's cross compiler and
# the :arm64 multiarch development packages (scripts/apt-install-arm64.sh installs both).
#
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# The libraries live in the host's own tree under the multiarch folder aarch64-linux-gnu, so
# there is no separate sysroot; the compiler finds headers and libraries there by itself.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# pkg-config must see only the arm64 libraries, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Test programs (and test discovery) run under user-mode emulation with the libc6:arm64 that
# the development packages bring in (loader /lib/ld-linux-aarch64.so.1). No -L to the cross
# compiler's own copy in /usr/aarch64-linux-gnu: that is an older build of glibc, and its
# loader together with the newer libc from the system's library cache hangs on the first thread.
# By full path, since some tests run the program with a PATH of their own.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-aarch64-static)
