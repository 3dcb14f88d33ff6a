# Cross-build for the 32-bit ARMv7 host (Debian armhf multiarch packages).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")
# Unit tests run under user-mode emulation.
# The armhf loader and libraries come from the multiarch packages (libc6:armhf),
# so no -L prefix: the cross toolchain's own libc crashes qemu-arm on threads.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
# The MariaDB client's development files cannot be co-installed with the
# native ones; scripts/install-deps.sh --armhf unpacks them here.
set(HAV_MARIADB_ROOT "/opt/havrolin-armhf/usr" CACHE PATH "")
