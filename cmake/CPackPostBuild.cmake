# Run by CPack on the packages it made (CPACK_POST_BUILD_SCRIPTS).
#
# A Debian package is an ar archive whose member headers carry the modes of the files CPack
# wrote them from, and CPack writes those with the packager's umask (0600 under 077). dpkg never
# reads them; they are set to 0644 here, so that the package's bytes do not depend on the umask.
# An ar archive is "!<arch>\n", then each member: a 60-byte header of text fields (the mode,
# in octal, at offset 40 in 8 bytes, the size in decimal at 48 in 10), its data, and a pad
# byte after data of odd size.
set(mode_field "${CPACK_TOPLEVEL_DIRECTORY}/ar-mode")
file(WRITE "${mode_field}" "100644  ")
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  file(SIZE "${package}" size)
  set(at 8)
  while(at LESS size)
    file(READ "${package}" header OFFSET ${at} LIMIT 60)
    string(SUBSTRING "${header}" 48 10 member_size)
    string(STRIP "${member_size}" member_size)
    if(NOT member_size MATCHES "^[0-9]+$")
      message(FATAL_ERROR "${package}: no ar member header at offset ${at}")
    endif()
    math(EXPR mode_at "${at} + 40")
    execute_process(COMMAND dd "of=${package}" bs=1 seek=${mode_at} conv=notrunc status=none
      INPUT_FILE "${mode_field}" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "${package}: the mode of the member at offset ${at} cannot be set")
    endif()
    math(EXPR at "${at} + 60 + ${member_size} + ${member_size} % 2")
  endwhile()
endforeach()
