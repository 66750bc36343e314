# Subsystem libraries, bottom first, each as `<name> <directory>`: library
# orvane_<name> is defined by the CMakeLists.txt of src/<directory>. A library
# links only libraries listed above it (checked below), so this list is the
# dependency order of the core. A directory may hold two libraries (core/quota:
# the quota records and the gate above them).
# A directory joins the build once it has a CMakeLists.txt.
set(ORVANE_SUBSYSTEMS
  json            core/json
  log             core/log
  runtime         core/runtime
  graph           graph
  records         core/records
  step            core/step
  cron            core/cron
  migrations      core/migrations
  sql             core/storage/sql_common
  sqlite          core/storage/sqlite
  postgres        core/storage/postgres
  redis           core/storage/redis_backend
  storage         core/storage
  quota           core/quota
  quota_gate      core/quota
  audit           core/audit
  net             core/net
  http            core/http
  events          core/events
  scheduler       core/scheduler
  worker          core/worker
  worker_presence core/worker_presence
  worker_run      core/worker_run
  attach_listener core/attach_listener
  prefork         python/prefork
  workflows       workflows
)

set(ORVANE_SUBSYSTEM_NAMES "")
set(ORVANE_SUBSYSTEM_DIRS "")
list(LENGTH ORVANE_SUBSYSTEMS _orvane_n)
math(EXPR _orvane_last "${_orvane_n} - 1")
foreach(i RANGE 0 ${_orvane_last} 2)
  math(EXPR j "${i} + 1")
  list(GET ORVANE_SUBSYSTEMS ${i} _name)
  list(GET ORVANE_SUBSYSTEMS ${j} _dir)
  list(APPEND ORVANE_SUBSYSTEM_NAMES ${_name})
  if(NOT _dir IN_LIST ORVANE_SUBSYSTEM_DIRS)
    list(APPEND ORVANE_SUBSYSTEM_DIRS ${_dir})
  endif()
endforeach()

# Adds a static library for a subsystem from the sources beside its CMakeLists.
function(orvane_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  if(NOT name IN_LIST ORVANE_SUBSYSTEM_NAMES)
    message(FATAL_ERROR "orvane_${name} is not in ORVANE_SUBSYSTEMS (cmake/OrvaneSubsystems.cmake)")
  endif()
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_library(orvane_${name} STATIC ${ARG_SOURCES})
  target_include_directories(orvane_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(orvane_${name} PUBLIC ${ARG_DEPS} PRIVATE orvane_warnings)
  target_link_libraries(orvane_core INTERFACE orvane_${name})
  orvane_unity(orvane_${name})
endfunction()

foreach(dir IN LISTS ORVANE_SUBSYSTEM_DIRS)
  if(EXISTS ${PROJECT_SOURCE_DIR}/src/${dir}/CMakeLists.txt)
    add_subdirectory(src/${dir})
  endif()
endforeach()

# The order check: every orvane_ library a subsystem links stands above it.
set(_orvane_seen "")
foreach(name IN LISTS ORVANE_SUBSYSTEM_NAMES)
  if(TARGET orvane_${name})
    get_target_property(_deps orvane_${name} LINK_LIBRARIES)
    foreach(dep IN LISTS _deps)
      if(dep MATCHES "^orvane_(.+)$" AND NOT dep STREQUAL "orvane_warnings")
        if(NOT CMAKE_MATCH_1 IN_LIST _orvane_seen)
          message(FATAL_ERROR "orvane_${name} links ${dep}, which is not listed above it in ORVANE_SUBSYSTEMS")
        endif()
      endif()
    endforeach()
  endif()
  list(APPEND _orvane_seen ${name})
endforeach()
