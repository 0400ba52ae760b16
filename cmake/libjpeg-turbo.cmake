# libjpeg-turbo with the libjpeg version-8 interface, built from Debian's source package (unpacked
# into deps/ by scripts/setup.sh) as a static library with SIMD, for whichever architecture this
# build targets. The result is the imported target jpeg8.
include(ExternalProject)

file(GLOB JPEG8_SOURCE_DIR ${CMAKE_SOURCE_DIR}/deps/libjpeg-turbo-*)
if(NOT JPEG8_SOURCE_DIR)
    message(FATAL_ERROR "libjpeg-turbo source not found in deps/: run scripts/setup.sh")
endif()

set(JPEG8_PREFIX ${CMAKE_BINARY_DIR}/jpeg8)
set(JPEG8_ARGS
    -DCMAKE_INSTALL_PREFIX:PATH=${JPEG8_PREFIX}
    -DCMAKE_INSTALL_LIBDIR:PATH=lib
    -DCMAKE_BUILD_TYPE:STRING=Release
    -DCMAKE_POSITION_INDEPENDENT_CODE:BOOL=ON
    -DWITH_JPEG8:BOOL=ON
    -DENABLE_SHARED:BOOL=OFF
    -DWITH_TURBOJPEG:BOOL=OFF
    -DREQUIRE_SIMD:BOOL=ON)
if(BSP_FUZZ)
    # Coverage inside the decoder guides the fuzzer; its known benign undefined shifts stay out
    # of the sanitizers' reach.
    list(APPEND JPEG8_ARGS "-DCMAKE_C_FLAGS:STRING=-fsanitize=fuzzer-no-link,address")
endif()
if(CMAKE_CROSSCOMPILING)
    # The board's static kmsshow drops what it does not call function by function; nothing
    # unwinds through the decoder, so it carries no unwind tables.
    list(APPEND JPEG8_ARGS
         "-DCMAKE_C_FLAGS:STRING=-ffunction-sections -fdata-sections -fno-asynchronous-unwind-tables")
endif()
if(CMAKE_TOOLCHAIN_FILE)
    list(APPEND JPEG8_ARGS -DCMAKE_TOOLCHAIN_FILE:FILEPATH=${CMAKE_TOOLCHAIN_FILE})
else()
    list(APPEND JPEG8_ARGS -DCMAKE_C_COMPILER:FILEPATH=${CMAKE_C_COMPILER})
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
