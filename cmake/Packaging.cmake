# The Debian package of both programs: `cpack -G DEB` in a build directory.
# It holds what `cmake --install` installs: voxmill, faxreaper and PSTAT in bin/ and the manual
# pages in share/man/man1/, and voxmill's bash completion in share/bash-completion/completions/,
# under /usr.

set(CPACK_PACKAGE_NAME "voxmill-faxreaper")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "The voxmill and faxreaper developers")
set(CPACK_PACKAGE_CONTACT "The voxmill and faxreaper developers <voxmill@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "ZyXEL voice file converter and fax program watchdog")
set(CPACK_PACKAGE_DESCRIPTION
  "voxmill converts sound between WAV files and the voice files (.ZVD, 2- or 3-bit ZyXEL ADPCM at
9600 samples per second) that a ZyXEL voice modem records and plays. faxreaper watches a fax
program's log and, once two readings in a row show no fax being sent or spooled, asks the fax
program's window to close and kills the process if it stays. PSTAT is the process lister that
faxreaper uses.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION "comm")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# The runtime dependencies (libc6, libstdc++6, libxcb1, libxcb-res0, ...) are read from the
# binaries by dpkg-shlibdeps, so they follow what the programs really link.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# name_version-revision_architecture.deb, as Debian names its packages.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

set(CPACK_GENERATOR "DEB")

include(CPack)
