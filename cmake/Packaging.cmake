# The packages, as a distribution splits them: `cpack -G DEB` (or RPM) in a build directory makes
# voxmill (the converter, no X library) and faxreaper (the watchdog, with PSTAT in
# libexec/faxreaper/). Each holds what `cmake --install --component NAME` installs, under /usr
# (the generators' default prefix): its programs, manual pages, copyright and changelog, and for
# voxmill its bash completion.
# `cpack --config CPackSourceConfig.cmake` makes the source archive: the files git tracks (in a
# checkout; without git, the tree less build/), with fixed modes.
#
# The same build gives the same bytes from any checkout, under any umask: the compiler writes
# no checkout path (-ffile-prefix-map, set in the top CMakeLists.txt), gzip writes no name or
# time, every file and directory installed has a fixed mode, and the archives take their times
# from SOURCE_DATE_EPOCH, or where it is unset from the date of the latest entry of
# packaging/changelog, as dpkg-buildpackage takes it (so a source archive without git gives
# the same bytes as a checkout).

set(CPACK_PACKAGE_NAME "${PROJECT_PACKAGE_NAME}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "The voxmill and faxreaper authors")
# The project has no address and no home page, so the packages name none (no Homepage, no URL,
# no placeholder). A Debian package must have a Maintainer with an address: CPack takes the
# packager's own (DEBFULLNAME and DEBEMAIL) when it runs, in cmake/CPackProject.cmake.in.
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_STRIP_FILES ON)
# The time of the packages where SOURCE_DATE_EPOCH is unset: the date of the changelog's latest
# entry (its first trailer line, " -- NAME <ADDRESS>  DATE"), in seconds since 1970.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog trailers REGEX "^ -- .*>  ")
list(GET trailers 0 trailer)
string(REGEX REPLACE "^ -- .*>  " "" changelog_date "${trailer}")
execute_process(COMMAND date -u -d "${changelog_date}" +%s
  OUTPUT_VARIABLE changelog_epoch OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE date_status)
if(NOT date_status EQUAL 0 OR NOT changelog_epoch MATCHES "^[0-9]+$")
  message(FATAL_ERROR "packaging/changelog: no date in its latest entry (${trailer})")
endif()
# What CPack checks and sets each time it runs.
configure_file(${CMAKE_CURRENT_LIST_DIR}/CPackProject.cmake.in
  ${PROJECT_BINARY_DIR}/CPackProject.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackProject.cmake)
# The staging tree's directory modes and the programs' .comment sections (with this objcopy),
# and the modes in the Debian packages' ar headers: the same bytes under any umask.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/CPackPreBuild.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/CPackPostBuild.cmake)
set(CPACK_VOXMILL_OBJCOPY "${CMAKE_OBJCOPY}")
# The source archive takes the files git tracks there.
set(CPACK_VOXMILL_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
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
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# The runtime dependencies (libc6, libstdc++6, libxcb1, libxcb-res0, ...) are read from the
# binaries by dpkg-shlibdeps, so each package depends on what its programs really link.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# name_version_architecture.deb, as Debian names its packages.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_VOXMILL_PACKAGE_NAME "voxmill")
set(CPACK_DEBIAN_VOXMILL_PACKAGE_SECTION "sound")
set(CPACK_DEBIAN_VOXMILL_DESCRIPTION "${voxmill_description}")
# voxmill loads libsoxr itself, and only when --best needs it (dpkg-shlibdeps cannot see it):
# without it every other conversion works and --best says "Can't load libsoxr.so.0, which --best
# needs.", so the package recommends it (installed by default, removable) instead of depending
# on it.
set(CPACK_DEBIAN_VOXMILL_PACKAGE_RECOMMENDS "libsoxr0 (>= 0.1.2)")
set(CPACK_DEBIAN_FAXREAPER_PACKAGE_NAME "faxreaper")
set(CPACK_DEBIAN_FAXREAPER_PACKAGE_SECTION "comm")
set(CPACK_DEBIAN_FAXREAPER_DESCRIPTION "${faxreaper_description}")

# --- RPM ---------------------------------------------------------------------------------------
set(CPACK_RPM_PACKAGE_LICENSE "MIT")
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_VOXMILL_PACKAGE_NAME "voxmill")
set(CPACK_RPM_VOXMILL_PACKAGE_SUMMARY "${voxmill_summary}")
set(CPACK_RPM_VOXMILL_PACKAGE_GROUP "Applications/Multimedia")
# libsoxr as a weak dependency, as in the Debian package: Recommends, which CPack has no variable
# for. The spec's preamble takes it in CPACK_RPM_SPEC_MORE_DEFINE, which every component's spec
# shares, so it names the package it belongs to.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(soxr_capability "libsoxr.so.0()(64bit)")
else()
  set(soxr_capability "libsoxr.so.0")
endif()
# Reproducible as the Debian packages are: no build host (a fixed name in its place), the build
# time and every file's time from SOURCE_DATE_EPOCH (CPackProject.cmake.in sets it where it is
# unset).
set(CPACK_RPM_SPEC_MORE_DEFINE "%define _buildhost reproducible
%define use_source_date_epoch_as_buildtime 1
%define clamp_mtime_to_source_date_epoch 1
%if \"%{name}\" == \"voxmill\"
Recommends: ${soxr_capability}
%endif")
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
