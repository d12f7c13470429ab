# Install layout and the Debian package (cpack -G DEB in the build folder).
include(GNUInstallDirs)

# Relative to the prefix: udev reads the rules a package installs from
# /usr/lib/udev/rules.d; /etc/udev/rules.d stays the administrator's.
set(KEYTOOL_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
    "Where the key's udev rule is installed, relative to the install prefix")

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "commission-tool")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "Commission Tool maintainers <maintainers@commissiontool.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Commission an electronic lock key plugged in over USB")
set(CPACK_PACKAGE_DESCRIPTION
    "Reads and writes a lock key's identity and settings, manages its network profiles, brings its images and software up to date, replaces its logo, writes its language pack and registers it with a key-management server.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The udev rule takes effect for the next plug without a reboot.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/postinst;${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
