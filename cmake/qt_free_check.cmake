# Proof, at configure time, that the core services and the publishing engine stay free of Qt: worker processes
# run them without any window toolkit. Fails the configuration when
#   - anything in the link closure of qv_core or qv_publishing is a Qt target or a Qt library file, or
#   - a source file under core/ or publishing/ includes a Qt header.

function(_qv_link_closure target out_var)
    set(seen "")
    set(queue ${target})
    while(queue)
        list(POP_FRONT queue item)
        # $<LINK_ONLY:x> and similar wrappers: look at what they wrap.
        string(REGEX REPLACE "^\\$<[A-Z_]+:(.*)>$" "\\1" item "${item}")
        if(item STREQUAL "" OR item IN_LIST seen)
            continue()
        endif()
        list(APPEND seen ${item})
        if(TARGET ${item})
            get_target_property(aliased ${item} ALIASED_TARGET)
            if(aliased)
                list(APPEND queue ${aliased})
            endif()
            get_target_property(type ${item} TYPE)
            set(props INTERFACE_LINK_LIBRARIES)
            if(NOT type STREQUAL "INTERFACE_LIBRARY")
                list(APPEND props LINK_LIBRARIES)
            endif()
            foreach(prop IN LISTS props)
                get_target_property(libs ${item} ${prop})
                if(libs)
                    list(APPEND queue ${libs})
                endif()
            endforeach()
        endif()
    endwhile()
    set(${out_var} ${seen} PARENT_SCOPE)
endfunction()

foreach(target qv_core qv_publishing qv_tasks_queue)
    _qv_link_closure(${target} closure)
    foreach(item IN LISTS closure)
        if(item MATCHES "^Qt[0-9]*::" OR item MATCHES "(^|/)libQt[0-9]")
            message(FATAL_ERROR "${target} must not link Qt, but its link closure holds ${item}")
        endif()
    endforeach()
endforeach()

file(GLOB_RECURSE _qv_qt_free_sources CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/core/*.h ${PROJECT_SOURCE_DIR}/core/*.cpp
    ${PROJECT_SOURCE_DIR}/publishing/*.h ${PROJECT_SOURCE_DIR}/publishing/*.cpp
    ${PROJECT_SOURCE_DIR}/tasks/queue/*.h ${PROJECT_SOURCE_DIR}/tasks/queue/*.cpp)
foreach(src IN LISTS _qv_qt_free_sources)
    file(STRINGS ${src} qt_includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"](Q[A-Za-z]+|Qt[A-Za-z]+/)")
    if(qt_includes)
        message(FATAL_ERROR "${src} includes a Qt header (${qt_includes}); core/, publishing/ and tasks/queue/ stay free of Qt")
    endif()
endforeach()
