# Software-centre entry, man pages, the manual and the Debian package (cpack -G DEB).

# Release date of PROJECT_VERSION, for the software centre; a new version sets its own.
set(QPIX_RELEASE_DATE 2026-12-16)
set(QPIX_METAINFO com.odrex.QpixUpdater.metainfo.xml)
configure_file(${QPIX_METAINFO}.in ${CMAKE_CURRENT_BINARY_DIR}/${QPIX_METAINFO} @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${QPIX_METAINFO} DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

find_program(QPIX_GZIP gzip REQUIRED)
set(man_pages)
foreach(page qpix-cli.1 qpix-updater.1)
    set(page_file ${CMAKE_CURRENT_BINARY_DIR}/man/${page})
    configure_file(man/${page}.in ${page_file} @ONLY)
    # -n leaves name and time out of the header, so a rebuild makes the same bytes.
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
install(FILES ${QPIX_MANUAL_PDF} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/qpix-updater)
# The rule for a computer without a user at its seat is left for an administrator to enable.
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/69-qpix-headless.rules.example
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/qpix-updater/examples)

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
# Depends follows the libraries the programs link: Qt 5, hidapi (the Q-PIX) and libusb-1.0 (its CPU's boot
# loader, for a repair), so the package needs exactly what the installed programs load.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/debian/postinst ${CMAKE_CURRENT_SOURCE_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
