# Finds libxcb, the X protocol C binding, and its X-Resource extension library, and defines the
# imported targets XCB::xcb and XCB::res. libxcb-res is found through pkg-config (xcb-res.pc).
find_path(XCB_INCLUDE_DIR xcb/xcb.h)
find_library(XCB_LIBRARY xcb)
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(XCB_RES QUIET IMPORTED_TARGET xcb-res)
endif()
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(XCB REQUIRED_VARS XCB_LIBRARY XCB_INCLUDE_DIR XCB_RES_FOUND
  REASON_FAILURE_MESSAGE "libxcb and libxcb-res are needed (Debian: libxcb1-dev libxcb-res0-dev pkgconf)")
if(XCB_FOUND AND NOT TARGET XCB::xcb)
  add_library(XCB::xcb UNKNOWN IMPORTED)
  set_target_properties(XCB::xcb PROPERTIES
    IMPORTED_LOCATION "${XCB_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${XCB_INCLUDE_DIR}")
endif()
if(XCB_FOUND AND NOT TARGET XCB::res)
  add_library(XCB::res INTERFACE IMPORTED)
  set_target_properties(XCB::res PROPERTIES INTERFACE_LINK_LIBRARIES "PkgConfig::XCB_RES;XCB::xcb")
endif()
mark_as_advanced(XCB_INCLUDE_DIR XCB_LIBRARY)
