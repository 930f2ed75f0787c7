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
#
# The source archive's files (what git tracks, CPackProject.cmake.in) get 0644, or 0755 where git
# records a program (without git, as in a tree unpacked from the archive: where the owner may
# execute it), whatever mode the checkout's umask gave them.
cmake_policy(SET CMP0057 NEW)  # if(IN_LIST)
set(source_archive OFF)
if(CPACK_INSTALLED_DIRECTORIES)
  set(source_archive ON)
  set(root "${CPACK_TEMPORARY_DIRECTORY}")
  set(top "")
  find_program(VOXMILL_GIT git)
  if(VOXMILL_GIT)
    execute_process(COMMAND "${VOXMILL_GIT}" -C "${CPACK_VOXMILL_SOURCE_DIR}" rev-parse
      --show-toplevel OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  set(programs "")
  if(top STREQUAL CPACK_VOXMILL_SOURCE_DIR)
    execute_process(COMMAND "${VOXMILL_GIT}" -C "${CPACK_VOXMILL_SOURCE_DIR}" -c core.quotePath=false
      ls-files --stage OUTPUT_VARIABLE listing RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "git ls-files failed in ${CPACK_VOXMILL_SOURCE_DIR}")
    endif()
    string(REPLACE ";" "\\;" listing "${listing}")
    string(REPLACE "\n" ";" listing "${listing}")
    foreach(line IN LISTS listing)
      if(line MATCHES "^([0-7]+) [0-9a-f]+ [0-9]+\t(.*)$")
        if(CMAKE_MATCH_1 STREQUAL "100755")
          list(APPEND programs "${CMAKE_MATCH_2}")
        endif()
      endif()
    endforeach()
  else()
    execute_process(COMMAND find . -type f -perm -u+x WORKING_DIRECTORY "${root}"
      OUTPUT_VARIABLE found RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "find failed in ${root}")
    endif()
    string(REPLACE ";" "\\;" found "${found}")
    string(REPLACE "\n" ";" found "${found}")
    foreach(path IN LISTS found)
      string(REGEX REPLACE "^\\./" "" path "${path}")
      list(APPEND programs "${path}")
    endforeach()
  endif()
endif()

file(GLOB_RECURSE entries LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(entry IN LISTS entries)
  if(IS_SYMLINK "${entry}")
    continue()
  elseif(IS_DIRECTORY "${entry}")
    file(CHMOD "${entry}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
      GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  elseif(source_archive)
    file(RELATIVE_PATH path "${CPACK_TEMPORARY_DIRECTORY}" "${entry}")
    if(path IN_LIST programs)
      file(CHMOD "${entry}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
        GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    else()
      file(CHMOD "${entry}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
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
