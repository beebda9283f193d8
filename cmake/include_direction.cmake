# Which folder may include which: every project header a source file includes must lie under its own folder or
# under one the table allows, so the arrows between folders stay one way (base at the bottom, windows on top).
# The most specific folder of a file decides (tasks/queue before tasks). Used at configure time and, with
# -DQV_ROOT=<tree> -P, on any tree (the test runs it on a scratch tree with a deliberate bad include).
set(_qv_include_table
    "core/base|platform"
    "core/net|core/base,platform"
    "core/devtools|core/base,core/net,platform"
    "core/xlsx|core/base,platform"
    "core/store|core/base,core/net,platform"
    "core/browser|core/base,core/net,core/devtools,platform"
    "core/proxy|core/base,core/net,core/store,core/browser,core/devtools,platform"
    "core/accounts|core/base,core/net,core/store,core/browser,core/devtools,core/proxy,platform"
    "core/workbooks|core/base,core/net,core/store,core/proxy,core/xlsx,platform"
    "core/ai|core/base,core/net,core/store,core/workbooks,platform"
    "platform|"
    "publishing|core,platform"
    "violations/engine|core,platform,publishing"
    "tasks/queue|core,platform,publishing,violations/engine"
    "updater/client|core,platform,updater/client"
    "updater|platform,updater/client"
    "console|core,platform,publishing,updater,tasks/queue,violations/engine"
    "tasks|core,platform,publishing,console,violations/engine"
    "violations|core,platform,publishing,console,tasks/queue"
    "legacy|core,platform,publishing,console"
    "app|core,platform,publishing,updater,console,tasks,violations,legacy")

function(qv_check_include_directions root)
    set(problems "")
    foreach(entry IN LISTS _qv_include_table)
        string(REGEX REPLACE "\\|.*$" "" folder "${entry}")
        file(GLOB_RECURSE files ${root}/${folder}/*.h ${root}/${folder}/*.cpp)
        foreach(f IN LISTS files)
            file(RELATIVE_PATH rel ${root} ${f})
            # The most specific table folder of this file must be this entry's folder.
            set(best "")
            foreach(other IN LISTS _qv_include_table)
                string(REGEX REPLACE "\\|.*$" "" o "${other}")
                string(LENGTH "${o}" ol)
                string(LENGTH "${best}" bl)
                if(rel MATCHES "^${o}/" AND ol GREATER bl)
                    set(best "${o}")
                endif()
            endforeach()
            if(NOT best STREQUAL folder)
                continue()
            endif()
            set(allowed "${folder}")
            string(REGEX REPLACE "^[^|]*\\|" "" rest "${entry}")
            string(REPLACE "," ";" rest "${rest}")
            list(APPEND allowed ${rest})
            file(STRINGS ${f} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[a-z_]+/")
            foreach(line IN LISTS includes)
                string(REGEX MATCH "\"([^\"]+)\"" _ "${line}")
                set(inc "${CMAKE_MATCH_1}")
                string(REGEX MATCH "^[a-z_]+" top "${inc}")
                if(NOT top MATCHES "^(core|platform|publishing|console|tasks|violations|updater|legacy|app)$")
                    continue()
                endif()
                set(ok FALSE)
                foreach(a IN LISTS allowed)
                    if(inc MATCHES "^${a}/")
                        set(ok TRUE)
                    endif()
                endforeach()
                if(NOT ok)
                    list(APPEND problems "${rel} includes ${inc}")
                endif()
            endforeach()
        endforeach()
    endforeach()
    if(problems)
        list(JOIN problems "\n  " text)
        message(FATAL_ERROR "Includes against the folder directions:\n  ${text}")
    endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND QV_ROOT)
    qv_check_include_directions(${QV_ROOT})
endif()
