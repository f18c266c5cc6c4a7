# The board build's library check on stand-in sysroots of empty files: with every library it
# passes, and without one it stops with the message that says what to put where.
# Usage: cmake -DLPD_CAM_SOURCE_DIR=DIR -DWORK_DIR=DIR -P board_libraries_test.cmake
cmake_policy(VERSION 3.25)
set(every_file
    usr/lib/libhpal.so.1
    usr/lib/libhpalbuf.so.1
    usr/include/tvm/runtime/module.h
    usr/lib/libtvm_runtime.so
    usr/include/dlpack/dlpack.h
    usr/include/jpeglib.h
    usr/lib/libjpeg.so
    usr/include/libyuv.h
    usr/lib/libyuv.so
    usr/lib/cmake/OpenCV/OpenCVConfig.cmake
    usr/lib/cmake/spdlog/spdlogConfig.cmake
    usr/lib/cmake/fmt/fmtConfig.cmake
    usr/lib/cmake/nlohmann_json/nlohmann_jsonConfig.cmake
    usr/include/openssl/ssl.h
    usr/lib/libssl.so
    usr/lib/libcrypto.so)

# Each case: its name, the file left out ("none": every file there), and the text the output
# must hold ("" for a configure that passes).
set(cases
    "complete|none|"
    "no libjpeg library|usr/lib/libjpeg.so|Board build: libjpeg-turbo (jpeglib.h and libjpeg.so) not found. Put its headers and library in the sysroot (Debian: libjpeg62-turbo-dev)."
    "no libjpeg header|usr/include/jpeglib.h|Board build: libjpeg-turbo"
    "no libyuv library|usr/lib/libyuv.so|Board build: libyuv (libyuv.h and libyuv.so) not found. Put its headers and library in the sysroot (Debian: libyuv-dev)."
    "no libyuv header|usr/include/libyuv.h|Board build: libyuv"
    "no OpenSSL library|usr/lib/libssl.so|Board build: OpenSSL (libssl.so, libcrypto.so and openssl/ssl.h) not found. Put its headers and libraries in the sysroot (Debian: libssl-dev)."
    "no libmosquitto|usr/share/pkgconfig/libmosquitto.pc|Board build: libmosquitto (pkg-config module libmosquitto) not found. Put its library, mosquitto.h and libmosquitto.pc in the sysroot (Debian: libmosquitto-dev).")

set(failures 0)
foreach(case IN LISTS cases)
    string(REPLACE "|" ";" fields "${case}")
    list(GET fields 0 name)
    list(GET fields 1 left_out)
    list(LENGTH fields field_count)
    set(expected "")
    if(field_count GREATER 2)
        list(GET fields 2 expected)
    endif()

    string(MAKE_C_IDENTIFIER "${name}" dir_name)
    set(root "${WORK_DIR}/${dir_name}/sysroot")
    set(build "${WORK_DIR}/${dir_name}/build")
    file(REMOVE_RECURSE "${WORK_DIR}/${dir_name}")
    foreach(path IN LISTS every_file)
        if(NOT path STREQUAL left_out)
            get_filename_component(parent "${root}/${path}" DIRECTORY)
            file(MAKE_DIRECTORY "${parent}")
            file(TOUCH "${root}/${path}")
        endif()
    endforeach()
    file(WRITE "${root}/usr/share/pkgconfig/libwebsockets.pc"
        "Name: libwebsockets\nDescription: stand-in\nVersion: 4.1.6\n")
    file(WRITE "${root}/usr/share/pkgconfig/libcrypt.pc"
        "Name: libcrypt\nDescription: stand-in\nVersion: 4.4.33\n")
    if(NOT left_out STREQUAL "usr/share/pkgconfig/libmosquitto.pc")
        file(WRITE "${root}/usr/share/pkgconfig/libmosquitto.pc"
            "Name: libmosquitto\nDescription: stand-in\nVersion: 2.0.11\n")
    endif()

    execute_process(
        COMMAND ${CMAKE_COMMAND} -S "${LPD_CAM_SOURCE_DIR}/tests/cmake/board_libraries"
                -B "${build}" -DLPD_CAM_SOURCE_DIR=${LPD_CAM_SOURCE_DIR}
                -DCMAKE_TOOLCHAIN_FILE=${LPD_CAM_SOURCE_DIR}/cmake/aarch64-linux-gnu.cmake
                -DBOARD_SYSROOT=${root}
        RESULT_VARIABLE status
        OUTPUT_VARIABLE out
        ERROR_VARIABLE out)
    # CMake breaks long messages into lines and spaces its sentences: compare with every run of
    # white space as one space.
    string(REGEX REPLACE "[ \n]+" " " joined "${out}")
    if(expected STREQUAL "")
        if(NOT status EQUAL 0)
            message(SEND_ERROR "${name}: the configure failed:\n${out}")
            math(EXPR failures "${failures} + 1")
        endif()
    elseif(status EQUAL 0)
        message(SEND_ERROR "${name}: the configure passed; expected \"${expected}\"")
        math(EXPR failures "${failures} + 1")
    else()
        string(FIND "${joined}" "${expected}" at)
        if(at EQUAL -1)
            message(SEND_ERROR "${name}: expected \"${expected}\" in:\n${out}")
            math(EXPR failures "${failures} + 1")
        endif()
    endif()
endforeach()
if(failures GREATER 0)
    message(FATAL_ERROR "${failures} case(s) failed")
endif()
