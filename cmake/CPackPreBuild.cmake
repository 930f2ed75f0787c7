# Run by CPack on its staging tree, once everything is installed there and before it is packed
# (CPACK_PRE_BUILD_SCRIPTS), for every generator.
#
# Every directory gets 0755. The install makes the directories it needs below the staging root
# (usr/, usr/bin/, ...) with the packager's umask, whatever CMAKE_INSTALL_DEFAULT_DIRECTORY_
# PERMISSIONS says; under 077 a package would hold 0700 directories, its PSTAT out of an
# ordinary user's reach, and other bytes than a package built under 022.
#
# The programs lose their .comment section (the compilers' names and versions, from every object
# linked), as dh_strip removes it from a Debian package's programs.
file(GLOB_RECURSE entries LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(entry IN LISTS entries)
  if(IS_SYMLINK "${entry}")
    continue()
  elseif(IS_DIRECTORY "${entry}")
    file(CHMOD "${entry}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
      GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  else()
    file(READ "${entry}" magic LIMIT 4 HEX)
    if(magic STREQUAL "7f454c46")
      execute_process(COMMAND "${CPACK_VOXMILL_OBJCOPY}" --remove-section=.comment "${entry}"
        RESULT_VARIABLE status)
      if(NOT status EQUAL 0)
        message(FATAL_ERROR "objcopy could not remove .comment from ${entry}")
      endif()
    endif()
  endif()
endforeach()
