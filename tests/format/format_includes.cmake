# The format layer depends on nothing but the standard library and base/: every #include of format/
# names a standard header (<name>, no folder, no .h) or a header of format/ or base/. Fails with the
# lines that do not.
#   cmake -DSOURCE=<repository> -P format_includes.cmake
file(GLOB sources "${SOURCE}/format/*.h" "${SOURCE}/format/*.cpp")
set(bad "")
foreach(source IN LISTS sources)
    file(STRINGS "${source}" includes REGEX "^[ \t]*#[ \t]*include")
    foreach(line IN LISTS includes)
        if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*(<[a-z_]+>|\"(format|base)/[A-Za-z0-9_]+\\.h\")")
            string(APPEND bad "\n  ${source}: ${line}")
        endif()
    endforeach()
endforeach()
list(LENGTH sources count)
if(count EQUAL 0)
    message(FATAL_ERROR "no source of the format layer found under ${SOURCE}/format")
endif()
if(bad)
    message(FATAL_ERROR "the format layer includes what it must not depend on:${bad}")
endif()
message(STATUS "format layer: ${count} files include only the standard library, format/ and base/")
