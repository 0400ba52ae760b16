# The libjpeg with the version-8 interface, as the imported target jpeg8. By default it is
# libjpeg-turbo built from Debian's source package (unpacked into deps/ by scripts/setup.sh) as a
# static library with SIMD, for whichever architecture this build targets. With BSP_SYSTEM_JPEG8
# a distribution's build takes its own libjpeg instead, provided that library has the version-8
# interface.
option(BSP_SYSTEM_JPEG8 "Use the system's libjpeg (it must have the jpeg8 interface)" OFF)

if(BSP_SYSTEM_JPEG8)
    include(CheckCSourceCompiles)
    find_path(JPEG8_INCLUDE_DIR jpeglib.h REQUIRED)
    # The board build links kmsshow statically, so it needs the archive.
    if(CMAKE_CROSSCOMPILING)
        find_library(JPEG8_LIBRARY NAMES libjpeg.a REQUIRED)
    else()
        find_library(JPEG8_LIBRARY NAMES jpeg REQUIRED)
    endif()
    set(CMAKE_REQUIRED_INCLUDES ${JPEG8_INCLUDE_DIR})
    check_c_source_compiles([[
        #include <stddef.h>
        #include <stdio.h>
        #include <jpeglib.h>
        #if JPEG_LIB_VERSION != 80
        #error not the version-8 interface
        #endif
        int main(void) { return 0; }
    ]] JPEG8_INTERFACE)
    unset(CMAKE_REQUIRED_INCLUDES)
    if(NOT JPEG8_INTERFACE)
        message(FATAL_ERROR "${JPEG8_INCLUDE_DIR}/jpeglib.h is not the libjpeg version-8 interface")
    endif()
    add_library(jpeg8 UNKNOWN IMPORTED GLOBAL)
    set_target_properties(jpeg8 PROPERTIES
        IMPORTED_LOCATION ${JPEG8_LIBRARY}
        INTERFACE_INCLUDE_DIRECTORIES ${JPEG8_INCLUDE_DIR})
    return()
endif()

include(ExternalProject)

file(GLOB JPEG8_SOURCE_DIR ${CMAKE_SOURCE_DIR}/deps/libjpeg-turbo-*)
if(NOT JPEG8_SOURCE_DIR)
    message(FATAL_ERROR "libjpeg-turbo source not found in deps/: run scripts/setup.sh")
endif()

# The library is built with the same compiler and flags as the programs (a package build's
# hardening flags reach it too), and for the same target: without a toolchain file, a cross
# build names its target system and processor on the command line, and libjpeg-turbo picks its
# SIMD code from the processor, so these must be passed on or it would take the host's.
set(JPEG8_PREFIX ${CMAKE_BINARY_DIR}/jpeg8)
set(JPEG8_C_FLAGS ${CMAKE_C_FLAGS})
if(BSP_FUZZ)
    # Coverage inside the decoder guides the fuzzer; its known benign undefined shifts stay out
    # of the sanitizers' reach.
    string(APPEND JPEG8_C_FLAGS " -fsanitize=fuzzer-no-link,address")
endif()
# A release build of libjpeg-turbo compiles at -O3: its own build raises -O2.
set(JPEG8_BUILD_TYPE Release)
if(CMAKE_CROSSCOMPILING)
    # The board's static kmsshow drops what it does not call function by function; nothing
    # unwinds through the decoder, so it carries no unwind tables. At -O2 the decoder takes as
    # many instructions on the board model as at -O3 (its inner loops are NEON code either way)
    # and the program is 41 KB smaller.
    string(APPEND JPEG8_C_FLAGS " -O2 -DNDEBUG -ffunction-sections -fdata-sections -fno-asynchronous-unwind-tables")
    set(JPEG8_BUILD_TYPE None)
endif()
set(JPEG8_ARGS
    -DCMAKE_INSTALL_PREFIX:PATH=${JPEG8_PREFIX}
    -DCMAKE_INSTALL_LIBDIR:PATH=lib
    -DCMAKE_BUILD_TYPE:STRING=${JPEG8_BUILD_TYPE}
    -DCMAKE_POSITION_INDEPENDENT_CODE:BOOL=ON
    -DCMAKE_C_COMPILER:FILEPATH=${CMAKE_C_COMPILER}
    -DCMAKE_C_FLAGS:STRING=${JPEG8_C_FLAGS}
    -DWITH_JPEG8:BOOL=ON
    -DENABLE_SHARED:BOOL=OFF
    -DWITH_TURBOJPEG:BOOL=OFF
    -DREQUIRE_SIMD:BOOL=ON)
if(CMAKE_TOOLCHAIN_FILE)
    list(APPEND JPEG8_ARGS -DCMAKE_TOOLCHAIN_FILE:FILEPATH=${CMAKE_TOOLCHAIN_FILE})
elseif(CMAKE_CROSSCOMPILING)
    list(APPEND JPEG8_ARGS
        -DCMAKE_SYSTEM_NAME:STRING=${CMAKE_SYSTEM_NAME}
        -DCMAKE_SYSTEM_PROCESSOR:STRING=${CMAKE_SYSTEM_PROCESSOR})
endif()

ExternalProject_Add(jpeg8_build
    SOURCE_DIR ${JPEG8_SOURCE_DIR}
    CMAKE_ARGS ${JPEG8_ARGS}
    BUILD_BYPRODUCTS ${JPEG8_PREFIX}/lib/libjpeg.a
    INSTALL_COMMAND ${CMAKE_COMMAND} --build . --target install
    LOG_CONFIGURE ON
    LOG_BUILD ON
    LOG_INSTALL ON
    LOG_OUTPUT_ON_FAILURE ON)

file(MAKE_DIRECTORY ${JPEG8_PREFIX}/include)
add_library(jpeg8 STATIC IMPORTED GLOBAL)
set_target_properties(jpeg8 PROPERTIES
    IMPORTED_LOCATION ${JPEG8_PREFIX}/lib/libjpeg.a
    INTERFACE_INCLUDE_DIRECTORIES ${JPEG8_PREFIX}/include)
add_dependencies(jpeg8 jpeg8_build)
