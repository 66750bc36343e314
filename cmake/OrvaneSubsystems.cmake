# Subsystem libraries, in dependency order. A directory joins the build once it
# has a CMakeLists.txt, which defines `orvane_<name>` and links what it needs.
set(ORVANE_SUBSYSTEMS
  core/json
  core/log
  core/storage
  core/migrations
  core/storage/sql_common
  core/quota
  core/storage/sqlite
  core/storage/postgres
  core/runtime
  core/events
  core/scheduler
  core/worker
  core/worker_presence
  core/worker_run
  python/prefork
)

# Adds a static library for a subsystem from the sources beside its CMakeLists.
function(orvane_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_library(orvane_${name} STATIC ${ARG_SOURCES})
  target_include_directories(orvane_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(orvane_${name} PUBLIC ${ARG_DEPS} PRIVATE orvane_warnings)
  target_link_libraries(orvane_core INTERFACE orvane_${name})
endfunction()

foreach(dir IN LISTS ORVANE_SUBSYSTEMS)
  if(EXISTS ${PROJECT_SOURCE_DIR}/src/${dir}/CMakeLists.txt)
    add_subdirectory(src/${dir})
  endif()
endforeach()
