# The layering check: run with cmake -DEDGES=<build>/layer_edges.txt -DSOURCE_DIR=<tree>
# -P check_layers.cmake. Fails when a folder links a folder that is not below it, or when the
# protocol library holds a lock, reads a clock or converts local time.

cmake_minimum_required(VERSION 3.25)

# The folders each folder may link: everything below it in its own program, nothing beside or
# above it.
set(below_protocol "")
set(below_platform "protocol")
set(below_tools/loggersim "protocol")
set(below_server/core "protocol;platform")
set(below_server/store "protocol;platform;server/core")
set(below_server/devices "protocol;platform;server/core;server/store")
set(below_server/alarms "protocol;platform;server/core;server/store")
set(below_server/reports "protocol;platform;server/core;server/store")
set(below_server/ui "protocol;platform;server/core;server/store;server/devices;server/alarms;server/reports")
set(below_server/app "protocol;platform;server/core;server/store;server/devices;server/alarms;server/reports;server/ui")
set(below_desktop/log "protocol")
set(below_desktop/core "protocol;platform;desktop/log")
set(below_desktop/ui "protocol;platform;desktop/log;desktop/core")
set(below_desktop/app "protocol;platform;desktop/log;desktop/core;desktop/ui")
# The web console shares the database through the store, never the engines or a window.
set(below_web/src "protocol;platform;server/core;server/store;server/alarms")
set(below_web/app "protocol;platform;server/core;server/store;server/alarms;web/src")

set(failures "")
file(STRINGS ${EDGES} edges)
list(LENGTH edges count)
if(count EQUAL 0)
    list(APPEND failures "no edges recorded in ${EDGES}")
endif()
foreach(edge IN LISTS edges)
    if(edge STREQUAL "")
        continue()
    endif()
    string(REPLACE " " ";" parts "${edge}")
    list(GET parts 0 user)
    list(GET parts 1 dependency)
    if(NOT DEFINED below_${user})
        list(APPEND failures "${user} is not a known layer")
    elseif(NOT dependency IN_LIST below_${user})
        list(APPEND failures "${user} links ${dependency}, which is not below it")
    endif()
endforeach()

# The protocol library is a pure codec: no locks, no clock, no local-time conversion.
set(forbidden
    "#include <mutex>" "#include <shared_mutex>" "#include <thread>" "std::mutex" "mktime"
    "localtime" "gmtime" "timegm" "clock::now" "std::time(" "time(nullptr)" "time(NULL)"
    "clock_gettime" "gettimeofday")
file(GLOB_RECURSE protocol_files ${SOURCE_DIR}/protocol/*.h ${SOURCE_DIR}/protocol/*.cpp)
foreach(file IN LISTS protocol_files)
    file(READ ${file} text)
    foreach(word IN LISTS forbidden)
        string(FIND "${text}" "${word}" at)
        if(NOT at EQUAL -1)
            file(RELATIVE_PATH name ${SOURCE_DIR} ${file})
            list(APPEND failures "${name} uses ${word}")
        endif()
    endforeach()
endforeach()

if(failures)
    list(JOIN failures "\n  " text)
    message(FATAL_ERROR "layering check failed:\n  ${text}")
endif()
message(STATUS "layering check: ${count} folder links, all downwards; protocol/ is clock- and lock-free")
