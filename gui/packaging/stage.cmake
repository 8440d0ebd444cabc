# Run by CPack on the staged files, before it packs them.

# Every directory 0755, whatever the umask of whoever builds the package: the install rules give the files and
# the program their modes, not the directories they create.
file(GLOB_RECURSE staged_dirs LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(path IN LISTS staged_dirs ITEMS "${CPACK_TEMPORARY_DIRECTORY}")
    if(IS_DIRECTORY "${path}" AND NOT IS_SYMLINK "${path}")
        file(CHMOD "${path}" PERMISSIONS
            OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    endif()
endforeach()

# CPack has stripped the program (CPACK_STRIP_FILES); like Debian's own packages, it also drops the compiler's
# .comment and .note sections, which nothing reads at run time.
file(GLOB programs "${CPACK_TEMPORARY_DIRECTORY}/usr/bin/*")
foreach(program IN LISTS programs)
    execute_process(COMMAND "${CPACK_PANEL_STRIP}" --remove-section=.comment --remove-section=.note "${program}"
        RESULT_VARIABLE stripped)
    if(NOT stripped EQUAL 0)
        message(FATAL_ERROR "${CPACK_PANEL_STRIP} failed on ${program}")
    endif()
endforeach()
