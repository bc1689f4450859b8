# Cross build of the program for macOS on Linux, with Zig's clang and its
# macOS headers and system library stubs (scripts/macos.sh drives it):
#   cmake -S . -B build-macos-arm64 -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=macos/toolchain.cmake -DQM_MACOS_ARCH=aarch64
# QM_MACOS_ARCH is aarch64 or x86_64. The lowest macOS the binary runs on is
# part of the target: 12, the first with a system libcurl that has
# curl_multi_poll and curl_multi_wakeup (7.77).
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_VERSION 21)  # Darwin 21 is macOS 12
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QM_MACOS_ARCH)
if(NOT QM_MACOS_ARCH MATCHES "^(aarch64|x86_64)$")
  message(FATAL_ERROR "QM_MACOS_ARCH must be aarch64 or x86_64")
endif()
set(CMAKE_SYSTEM_PROCESSOR ${QM_MACOS_ARCH})
set(QM_MACOS_MIN_VERSION 12.0)

set(CMAKE_CXX_COMPILER ${CMAKE_CURRENT_LIST_DIR}/zig-c++)
set(CMAKE_CXX_COMPILER_TARGET ${QM_MACOS_ARCH}-macos.${QM_MACOS_MIN_VERSION})
set(CMAKE_AR ${CMAKE_CURRENT_LIST_DIR}/zig-ar CACHE FILEPATH "archiver")
set(CMAKE_RANLIB ${CMAKE_CURRENT_LIST_DIR}/zig-ranlib CACHE FILEPATH "archive indexer")
# Apple's SDK and tools are not used: the headers and stubs come with Zig.
set(CMAKE_OSX_SYSROOT "" CACHE PATH "" FORCE)
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "" FORCE)
set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "" FORCE)

# Nothing of the build machine's is linked in.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(QM_MACOS_CROSS ON)
