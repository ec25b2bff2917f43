# Software-centre entry, man pages, the manual and the Debian package (cpack -G DEB).

# Placeholders until the project is published; a release sets where it lives.
set(QPIX_HOMEPAGE "https://odrex.example/qpix-updater" CACHE STRING "The program's web page")
set(QPIX_REPOSITORY "https://git.odrex.example/odrex/qpix-updater" CACHE STRING "The source repository's web page")
# The repository's files as the web serves them, for the screenshots in docs/.
set(QPIX_REPOSITORY_FILES "${QPIX_REPOSITORY}/raw/branch/main")
set(QPIX_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/qpix-updater)

include(${CMAKE_CURRENT_LIST_DIR}/Releases.cmake)
qpix_read_releases(${CMAKE_CURRENT_SOURCE_DIR}/debian/changelog)
set(QPIX_METAINFO ${QPIX_APP_ID}.metainfo.xml)
configure_file(${QPIX_METAINFO}.in ${CMAKE_CURRENT_BINARY_DIR}/${QPIX_METAINFO} @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${QPIX_METAINFO} DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

find_program(QPIX_GZIP gzip REQUIRED)
# -n leaves name and time out of the header, so a rebuild makes the same bytes.
set(changelog ${CMAKE_CURRENT_BINARY_DIR}/changelog)
configure_file(debian/changelog ${changelog} COPYONLY)
add_custom_command(OUTPUT ${changelog}.gz
    COMMAND ${QPIX_GZIP} -9 -n -f -k ${changelog}
    DEPENDS ${changelog}
    VERBATIM)
add_custom_target(qpix_changelog ALL DEPENDS ${changelog}.gz)
configure_file(debian/copyright.in ${CMAKE_CURRENT_BINARY_DIR}/copyright @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/copyright ${changelog}.gz DESTINATION ${QPIX_DOC_DIR})

set(man_pages)
foreach(page qpix-cli.1 qpix-updater.1)
    set(page_file ${CMAKE_CURRENT_BINARY_DIR}/man/${page})
    configure_file(man/${page}.in ${page_file} @ONLY)
    add_custom_command(OUTPUT ${page_file}.gz
        COMMAND ${QPIX_GZIP} -9 -n -f -k ${page_file}
        DEPENDS ${page_file}
        VERBATIM)
    list(APPEND man_pages ${page_file}.gz)
endforeach()
add_custom_target(qpix_man_pages ALL DEPENDS ${man_pages})
install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The resources folder renders the manual for the program's bundle; the package ships the same file.
get_directory_property(QPIX_MANUAL_PDF DIRECTORY ${PROJECT_SOURCE_DIR}/resources DEFINITION QPIX_MANUAL_PDF)
install(FILES ${QPIX_MANUAL_PDF} DESTINATION ${QPIX_DOC_DIR})
# The rule for a computer without a user at its seat is left for an administrator to enable.
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/69-qpix-headless.rules.example
    DESTINATION ${QPIX_DOC_DIR}/examples)
# doc-base lists the manual in the system's documentation browsers.
get_filename_component(QPIX_MANUAL_NAME ${QPIX_MANUAL_PDF} NAME)
configure_file(debian/doc-base.in ${CMAKE_CURRENT_BINARY_DIR}/doc-base @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/doc-base DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc-base
    RENAME qpix-updater)
install(FILES debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
    RENAME qpix-updater)

# cpack strips the symbols only; Debian's dh_strip also removes the toolchain's .comment and .note.
install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
        foreach(program $<TARGET_FILE_NAME:qpix-updater> $<TARGET_FILE_NAME:qpix-cli>)
            set(file \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\${program}\")
            execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                \"\${file}\" RESULT_VARIABLE failed)
            if(failed)
                message(FATAL_ERROR \"Cannot strip \${file}\")
            endif()
        endforeach()
    endif()")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qpix-updater)
set(CPACK_PACKAGE_VENDOR ODREX)
set(CPACK_PACKAGE_CONTACT "ODREX <support@odrex.example>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware updater for the ODREX Q-PIX video converters")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "The ODREX Q-PIX Updater finds the one Q-PIX (HDMI or SDI model) plugged\n"
    "into the computer, shows its firmware versions and serial number and\n"
    "brings its CPU and FPGA firmware up to date from the images built into\n"
    "the program. qpix-cli does the same from scripts, without a display.\n"
    "A udev rule lets the user at the seat open the device without root.")
if(QPIX_STANDIN_FIRMWARE)
    string(APPEND CPACK_PACKAGE_DESCRIPTION
        "\n\nThis development build carries stand-in firmware images:\nit is NOT for real devices.")
endif()
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_NAME qpix-updater)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${QPIX_HOMEPAGE})
# Depends follows the libraries the programs link: Qt (5 or 6), hidapi (the Q-PIX) and libusb-1.0 (its CPU's boot
# loader, for a repair), so the package needs exactly what the installed programs load.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/debian/postinst ${CMAKE_CURRENT_SOURCE_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
