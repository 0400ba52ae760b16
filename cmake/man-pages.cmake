# The manual pages, written in scdoc beside what they describe and turned into roff here, with the
# project's version in their footer.
find_program(SCDOC scdoc REQUIRED)
include(GNUInstallDirs)

set(BSP_MAN_PAGES_BUILT)
foreach(page kmsshow/kmsshow.1 logoflash/logoflash.8 qz_config/qz_config.4)
    get_filename_component(name ${page} NAME)
    string(REGEX MATCH "[0-9]$" section ${name})
    set(source ${CMAKE_BINARY_DIR}/man/${name}.scd)
    set(roff ${CMAKE_BINARY_DIR}/man/${name})
    configure_file(${page}.scd ${source} @ONLY)
    add_custom_command(OUTPUT ${roff}
        COMMAND sh -c "\"$0\" <\"$1\" >\"$2\"" ${SCDOC} ${source} ${roff}
        DEPENDS ${source}
        VERBATIM)
    install(FILES ${roff} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
    list(APPEND BSP_MAN_PAGES_BUILT ${roff})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${BSP_MAN_PAGES_BUILT})
