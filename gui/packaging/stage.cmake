# Run by CPack on the staged files, before it packs them.

# Every directory 0755, whatever the umask of whoever builds the package: the install rules give the files and
# the program their modes, not the directories they create.
file(GLOB_RECURSE staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
set(elf_files)
foreach(path IN LISTS staged ITEMS "${CPACK_TEMPORARY_DIRECTORY}")
    if(IS_SYMLINK "${path}")
        continue()
    elseif(IS_DIRECTORY "${path}")
        file(CHMOD "${path}" PERMISSIONS
            OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    else()
        file(READ "${path}" magic LIMIT 4 HEX)
        if(magic STREQUAL "7f454c46")
            list(APPEND elf_files "${path}")
        endif()
    endif()
endforeach()

# CPack has stripped the program and the accessibility module (CPACK_STRIP_FILES); like Debian's own packages,
# they also lose the compiler's .comment and .note sections, which nothing reads at run time.
foreach(elf IN LISTS elf_files)
    execute_process(COMMAND "${CPACK_PANEL_STRIP}" --remove-section=.comment --remove-section=.note "${elf}"
        RESULT_VARIABLE stripped)
    if(NOT stripped EQUAL 0)
        message(FATAL_ERROR "${CPACK_PANEL_STRIP} failed on ${elf}")
    endif()
endforeach()
