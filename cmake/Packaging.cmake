# The packages, as a distribution splits them: `cpack -G DEB` (or RPM) in a build directory makes
# voxmill (the converter, no X library) and faxreaper (the watchdog, with PSTAT in
# libexec/faxreaper/). Each holds what `cmake --install --component NAME` installs, under /usr
# (the generators' default prefix): its programs, manual pages, copyright and changelog, and for
# voxmill its bash completion.
# `cpack --config CPackSourceConfig.cmake` makes the source archive, without build/ and .git.
#
# The same build gives the same bytes from any checkout when SOURCE_DATE_EPOCH is set: the
# compiler writes no checkout path (-ffile-prefix-map, set in the top CMakeLists.txt), gzip
# writes no name or time, and the archives take their times from SOURCE_DATE_EPOCH.

set(CPACK_PACKAGE_NAME "${PROJECT_PACKAGE_NAME}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "The voxmill and faxreaper authors")
set(CPACK_PACKAGE_CONTACT "The voxmill and faxreaper authors <voxmill@example.org>")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_STRIP_FILES ON)
# The values reach CPack as they are written here, without a second round of escapes.
set(CPACK_VERBATIM_VARIABLES ON)

set(CPACK_COMPONENTS_ALL ${PROJECT_PROGRAMS})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_RPM_COMPONENT_INSTALL ON)

# The summary, then the long description, each line under 80 columns as Debian's policy asks.
set(voxmill_summary "converter between WAV files and ZyXEL voice modem files")
set(voxmill_description "${voxmill_summary}
voxmill converts sound between WAV files and the voice files (.ZVD) that a
ZyXEL voice modem records and plays: 2- or 3-bit ADPCM at 9600 samples per
second. It reads 8- and 16-bit PCM WAV files, mono or stereo, at any rate.")
set(faxreaper_summary "watchdog that ends an idle fax program")
set(faxreaper_description "${faxreaper_summary}
faxreaper watches a fax program's log and, once two readings in a row show no
fax being sent or spooled, asks the fax program's window to close and kills
the process if it stays. Its process lister PSTAT is installed in
/usr/libexec/faxreaper/.")

set(CPACK_COMPONENT_VOXMILL_DISPLAY_NAME "voxmill")
set(CPACK_COMPONENT_FAXREAPER_DISPLAY_NAME "faxreaper")

# --- Debian ------------------------------------------------------------------------------------
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# The runtime dependencies (libc6, libstdc++6, libxcb1, libxcb-res0, ...) are read from the
# binaries by dpkg-shlibdeps, so each package depends on what its programs really link.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# name_version_architecture.deb, as Debian names its packages.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_VOXMILL_PACKAGE_NAME "voxmill")
set(CPACK_DEBIAN_VOXMILL_PACKAGE_SECTION "sound")
set(CPACK_DEBIAN_VOXMILL_DESCRIPTION "${voxmill_description}")
# voxmill loads libsoxr itself when --best needs it, so dpkg-shlibdeps cannot see it; the
# versions it finds are added to this one.
set(CPACK_DEBIAN_VOXMILL_PACKAGE_DEPENDS "libsoxr0 (>= 0.1.2)")
set(CPACK_DEBIAN_FAXREAPER_PACKAGE_NAME "faxreaper")
set(CPACK_DEBIAN_FAXREAPER_PACKAGE_SECTION "comm")
set(CPACK_DEBIAN_FAXREAPER_DESCRIPTION "${faxreaper_description}")

# --- RPM ---------------------------------------------------------------------------------------
set(CPACK_RPM_PACKAGE_LICENSE "MIT")
set(CPACK_RPM_PACKAGE_URL "https://example.org/voxmill-faxreaper")
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_VOXMILL_PACKAGE_NAME "voxmill")
set(CPACK_RPM_VOXMILL_PACKAGE_SUMMARY "${voxmill_summary}")
set(CPACK_RPM_VOXMILL_PACKAGE_GROUP "Applications/Multimedia")
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(CPACK_RPM_VOXMILL_PACKAGE_REQUIRES "libsoxr.so.0()(64bit)")
else()
  set(CPACK_RPM_VOXMILL_PACKAGE_REQUIRES "libsoxr.so.0")
endif()
string(REPLACE "${voxmill_summary}\n" "" CPACK_RPM_VOXMILL_PACKAGE_DESCRIPTION
  "${voxmill_description}")
set(CPACK_RPM_FAXREAPER_PACKAGE_NAME "faxreaper")
set(CPACK_RPM_FAXREAPER_PACKAGE_SUMMARY "${faxreaper_summary}")
set(CPACK_RPM_FAXREAPER_PACKAGE_GROUP "Applications/Communications")
string(REPLACE "${faxreaper_summary}\n" "" CPACK_RPM_FAXREAPER_PACKAGE_DESCRIPTION
  "${faxreaper_description}")
# The directories that the system owns already stay out of the packages' file lists.
list(APPEND CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
  /usr/libexec /usr/share/man /usr/share/man/man1 /usr/share/doc)

# --- Source archive ----------------------------------------------------------------------------
set(CPACK_SOURCE_GENERATOR "TGZ")
set(CPACK_SOURCE_PACKAGE_FILE_NAME "${PROJECT_PACKAGE_NAME}-${PROJECT_VERSION}")
# Only the checkout's own build/ and version-control folders, whatever path it lies at.
string(REGEX REPLACE "([][+.*()^$?|\\])" "\\\\\\1" source_dir_regex "${PROJECT_SOURCE_DIR}")
set(CPACK_SOURCE_IGNORE_FILES
  "^${source_dir_regex}/build/" "^${source_dir_regex}/\\.git(/|$)" "^${source_dir_regex}/\\.cache/"
  "~$" "\\.swp$")

set(CPACK_GENERATOR "DEB")

include(CPack)
