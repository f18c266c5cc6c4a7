# The board's own libraries and headers, all taken from the target's root (CMAKE_SYSROOT) or from
# TVM_ROOT. Every one is required: a missing one stops the configure and says what to put where.
if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    message(FATAL_ERROR "PLATFORM=board builds for the AArch64 board: configure with "
        "-DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DBOARD_SYSROOT=DIR "
        "(or run scripts/board-build)")
endif()

set(TVM_ROOT "" CACHE PATH
    "Model runtime of the board SDK: include/tvm/runtime/*.h and lib/libtvm_runtime.so (empty: searched in the sysroot)")

function(board_missing what where)
    message(FATAL_ERROR "Board build: ${what} not found. ${where} "
        "(sysroot: '${CMAKE_SYSROOT}'; scripts/board-build makes a stand-in sysroot)")
endfunction()

# The contiguous-memory allocator: libhpal.so.1 and its buffer-export companion libhpalbuf.so.1.
foreach(name hpal hpalbuf)
    string(TOUPPER ${name} upper)
    find_library(${upper}_LIBRARY NAMES lib${name}.so.1 ${name})
    if(NOT ${upper}_LIBRARY)
        board_missing("The allocator library lib${name}.so.1"
            "Put it in the sysroot's usr/lib (or usr/lib/aarch64-linux-gnu).")
    endif()
endforeach()

# The model runtime library with its C++ headers.
if(TVM_ROOT)
    set(tvm_search PATHS ${TVM_ROOT} NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
endif()
find_path(TVM_INCLUDE_DIR tvm/runtime/module.h ${tvm_search} PATH_SUFFIXES include)
find_library(TVM_RUNTIME_LIBRARY NAMES tvm_runtime ${tvm_search} PATH_SUFFIXES lib build)
if(NOT TVM_INCLUDE_DIR OR NOT TVM_RUNTIME_LIBRARY)
    board_missing("The model runtime (libtvm_runtime.so and include/tvm/runtime/module.h)"
        "Pass -DTVM_ROOT=DIR with DIR/include/tvm/runtime and DIR/lib/libtvm_runtime.so, or put "
        "them in the sysroot's usr/include and usr/lib. Found: '${TVM_INCLUDE_DIR}', '${TVM_RUNTIME_LIBRARY}'.")
endif()

# DLPack's tensor header, which the runtime's headers use.
find_path(DLPACK_INCLUDE_DIR dlpack/dlpack.h
    HINTS ${TVM_ROOT}/3rdparty/dlpack/include ${TVM_INCLUDE_DIR})
if(NOT DLPACK_INCLUDE_DIR)
    board_missing("DLPack's header dlpack/dlpack.h"
        "Put it in the sysroot's usr/include (Debian: libdlpack-dev) or TVM_ROOT/3rdparty/dlpack/include.")
endif()

add_library(tvm_runtime SHARED IMPORTED GLOBAL)
set_target_properties(tvm_runtime PROPERTIES IMPORTED_LOCATION ${TVM_RUNTIME_LIBRARY})
target_include_directories(tvm_runtime SYSTEM INTERFACE ${TVM_INCLUDE_DIR} ${DLPACK_INCLUDE_DIR})
if(TVM_ROOT AND EXISTS ${TVM_ROOT}/3rdparty/dmlc-core/include)
    target_include_directories(tvm_runtime SYSTEM INTERFACE ${TVM_ROOT}/3rdparty/dmlc-core/include)
endif()

# The libraries the application shares with the host build, from the sysroot.
# libjpeg-turbo (the presented frame's JPEG encoder uses its own API) and libyuv (picture
# conversion).
find_package(JPEG QUIET)
if(NOT JPEG_FOUND)
    board_missing("libjpeg-turbo (jpeglib.h and libjpeg.so)"
        "Put its headers and library in the sysroot (Debian: libjpeg62-turbo-dev).")
endif()
find_library(YUV_LIBRARY NAMES yuv)
find_path(YUV_INCLUDE_DIR libyuv.h)
if(NOT YUV_LIBRARY OR NOT YUV_INCLUDE_DIR)
    board_missing("libyuv (libyuv.h and libyuv.so)"
        "Put its headers and library in the sysroot (Debian: libyuv-dev). Found: '${YUV_INCLUDE_DIR}', '${YUV_LIBRARY}'.")
endif()
find_package(OpenCV QUIET COMPONENTS core imgproc imgcodecs)
if(NOT OpenCV_FOUND)
    board_missing("OpenCV (core, imgproc, imgcodecs)"
        "Put its libraries and its CMake package (lib/cmake/opencv4) in the sysroot (Debian: libopencv-dev).")
endif()
find_package(spdlog QUIET)
find_package(fmt QUIET)
if(NOT spdlog_FOUND OR NOT fmt_FOUND)
    board_missing("spdlog and fmt"
        "Put their libraries and CMake packages in the sysroot (Debian: libspdlog-dev, libfmt-dev).")
endif()
find_package(nlohmann_json QUIET)
if(NOT nlohmann_json_FOUND)
    board_missing("nlohmann's JSON headers"
        "Put its headers and CMake package in the sysroot (Debian: nlohmann-json3-dev).")
endif()
find_package(PkgConfig QUIET)
# A library found through its pkg-config module: PREFIX_FOUND and the module's variables (a macro,
# so that they reach this file's scope), or the message that says what to put where.
macro(board_pkg_module prefix module what hint)
    if(PKG_CONFIG_FOUND)
        pkg_check_modules(${prefix} QUIET ${module})
    endif()
    if(NOT ${prefix}_FOUND)
        board_missing("${what}" "${hint}")
    endif()
endmacro()
board_pkg_module(LWS libwebsockets
    "libwebsockets (pkg-config module libwebsockets, and the pkg-config program)"
    "Put its library and libwebsockets.pc in the sysroot (Debian: libwebsockets-dev).")
# OpenSSL (the server's TLS and session cookies) and libcrypt (the password file's hashes).
find_package(OpenSSL QUIET COMPONENTS SSL Crypto)
if(NOT OPENSSL_FOUND)
    board_missing("OpenSSL (libssl.so, libcrypto.so and openssl/ssl.h)"
        "Put its headers and libraries in the sysroot (Debian: libssl-dev).")
endif()
board_pkg_module(CRYPT libcrypt "libcrypt (pkg-config module libcrypt)"
    "Put its library, crypt.h and libcrypt.pc in the sysroot (Debian: libcrypt-dev).")
# libmosquitto, the MQTT client of the detection events.
board_pkg_module(MOSQUITTO libmosquitto "libmosquitto (pkg-config module libmosquitto)"
    "Put its library, mosquitto.h and libmosquitto.pc in the sysroot (Debian: libmosquitto-dev).")
