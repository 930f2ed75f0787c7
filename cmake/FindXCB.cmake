# Finds libxcb, the X protocol C binding, and defines the imported target XCB::xcb.
find_path(XCB_INCLUDE_DIR xcb/xcb.h)
find_library(XCB_LIBRARY xcb)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(XCB REQUIRED_VARS XCB_LIBRARY XCB_INCLUDE_DIR)
if(XCB_FOUND AND NOT TARGET XCB::xcb)
  add_library(XCB::xcb UNKNOWN IMPORTED)
  set_target_properties(XCB::xcb PROPERTIES
    IMPORTED_LOCATION "${XCB_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${XCB_INCLUDE_DIR}")
endif()
mark_as_advanced(XCB_INCLUDE_DIR XCB_LIBRARY)
