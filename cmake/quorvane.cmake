# One library per folder, made of every .cpp below it except main.cpp files and *_main.cpp files. A sub-folder
# with a CMakeLists.txt of its own is its own library and is left out of its parent's (tasks/queue GUI-free
# beside the Widgets pages of tasks/). New files need no CMake edit.
#
#   qv_folder_library(<target> <folder> [GUI_FREE] LINKS <libraries>...)
#
# GUI_FREE libraries are built without the window code too (QUORVANE_GUI=OFF) and are proven free of Qt at
# configure time (cmake/qt_free_check.cmake); any other library is made only with the window code. Every library
# is recorded with its folder, so a test under tests/<folder>/ is built and classified by the library of its
# folder (tests/CMakeLists.txt).
function(qv_folder_library target folder)
    cmake_parse_arguments(ARG "GUI_FREE" "" "LINKS" ${ARGN})
    if(NOT ARG_GUI_FREE AND NOT QUORVANE_GUI)
        return()
    endif()
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${folder}/*.cpp ${folder}/*.h ${folder}/*.qrc ${folder}/*.ui)
    list(FILTER srcs EXCLUDE REGEX "(^|/)([A-Za-z0-9_]*_)?main\\.cpp$")
    # Sub-folders that are libraries of their own.
    file(GLOB_RECURSE own_lists ${folder}/*/CMakeLists.txt)
    foreach(list_file IN LISTS own_lists)
        get_filename_component(sub ${list_file} DIRECTORY)
        list(FILTER srcs EXCLUDE REGEX "^${sub}/")
    endforeach()
    set(has_cpp FALSE)
    foreach(s IN LISTS srcs)
        if(s MATCHES "\\.cpp$")
            set(has_cpp TRUE)
        endif()
    endforeach()
    if(has_cpp)
        add_library(${target} STATIC ${srcs})
        target_link_libraries(${target} PUBLIC ${ARG_LINKS})
        target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    else()
        add_library(${target} INTERFACE)
        target_link_libraries(${target} INTERFACE ${ARG_LINKS})
        target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    endif()
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${folder})
    set_property(GLOBAL APPEND PROPERTY QV_FOLDER_LIBRARIES "${rel}|${target}")
    if(ARG_GUI_FREE)
        set_property(GLOBAL APPEND PROPERTY QV_GUI_FREE_LIBRARIES ${target})
        set_property(GLOBAL APPEND PROPERTY QV_GUI_FREE_FOLDERS "${rel}")
    endif()
endfunction()

# The library whose folder holds `rel_folder` (the most specific one), or "" when none does.
function(qv_library_of_folder rel_folder out_var)
    get_property(entries GLOBAL PROPERTY QV_FOLDER_LIBRARIES)
    set(best_folder "")
    set(best_target "")
    foreach(entry IN LISTS entries)
        string(REGEX REPLACE "\\|.*$" "" f "${entry}")
        string(REGEX REPLACE "^[^|]*\\|" "" t "${entry}")
        string(LENGTH "${f}" fl)
        string(LENGTH "${best_folder}" bl)
        if((rel_folder STREQUAL f OR rel_folder MATCHES "^${f}/") AND fl GREATER bl)
            set(best_folder "${f}")
            set(best_target "${t}")
        endif()
    endforeach()
    set(${out_var} "${best_target}" PARENT_SCOPE)
endfunction()

# Adds the sub-folders of `folder` that are libraries of their own; the GUI-free ones among them are built even
# without the window code.
function(qv_add_sub_libraries folder)
    file(GLOB lists ${PROJECT_SOURCE_DIR}/${folder}/*/CMakeLists.txt)
    foreach(list_file IN LISTS lists)
        get_filename_component(sub ${list_file} DIRECTORY)
        file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${sub})
        add_subdirectory(${sub} ${PROJECT_BINARY_DIR}/${rel})
    endforeach()
endfunction()
