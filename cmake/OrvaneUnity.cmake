# Unity batches: a target's sources compiled a few at a time, each batch one
# translation unit that includes them. Most of a compile here is parsing the
# same standard library, fmt and simdjson headers again (about 115,000
# preprocessed lines a source), so a batch of eight parses them once instead of
# eight times; on two cores that is what makes the three compiles of the core
# (the package, the sanitizer tree, the thread-safety analysis) fit a CI run.
#
# CMake's own UNITY_BUILD writes absolute paths into its batch files, which
# gives every checkout its own ccache keys. These batches include each source
# by its path under src/ or tests/cpp (both on every target's include path),
# so a fresh clone still hits the cache a session filled, and the package
# build and the plain test tree still share their objects. The extension
# module's own sources are compiled once a run, by the package build alone,
# and stay unbatched: many of them share file-local helper names.
#
# A source whose file-local names clash with a neighbour's compiles alone:
# it is listed below (or has the SKIP_UNITY_BUILD_INCLUSION source property).
# ORVANE_UNITY_BATCH=0 turns batching off for a tree where one changed source
# should rebuild alone.
set(ORVANE_UNITY_BATCH 8 CACHE STRING "Sources per unity batch (0 or 1: no batching)")

# Sources compiled alone, as regular expressions over their path in the
# repository. Each migration keeps its statements in a file-local
# up_statements(), and a committed migration is not edited to rename it. Every
# other source keeps its file-local names distinct from its neighbours' (a log
# target is named after its file, kBacklogTarget rather than kTarget), so that
# any batching of a directory compiles.
set(ORVANE_UNITY_SOLO
  "^src/core/migrations/m[0-9]+_[a-z0-9_]+\\.cpp$"
  "^src/workflows/migrations/m[0-9]+_[a-z0-9_]+\\.cpp$"
)

# orvane_unity(<target>): the target's sources are batched once the whole
# tree is configured (orvane_unity_batches), so that sources a directory adds
# after creating the target are batched too.
function(orvane_unity target)
  set_property(GLOBAL APPEND PROPERTY ORVANE_UNITY_TARGETS ${target})
endfunction()

function(orvane_unity_batches)
  get_property(targets GLOBAL PROPERTY ORVANE_UNITY_TARGETS)
  foreach(target IN LISTS targets)
    _orvane_unity_batch(${target})
  endforeach()
endfunction()

# Replaces a target's C++ sources by batch files.
function(_orvane_unity_batch target)
  if(ORVANE_UNITY_BATCH LESS 2)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(roots ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests/cpp)
  set(batched "")
  set(included "")
  foreach(source IN LISTS sources)
    get_filename_component(path ${source} ABSOLUTE BASE_DIR ${source_dir})
    get_source_file_property(skip ${path} TARGET_DIRECTORY ${target} SKIP_UNITY_BUILD_INCLUSION)
    file(RELATIVE_PATH in_repo ${PROJECT_SOURCE_DIR} ${path})
    foreach(solo IN LISTS ORVANE_UNITY_SOLO)
      if(in_repo MATCHES "${solo}")
        set(skip ON)
      endif()
    endforeach()
    if(skip OR NOT path MATCHES "\\.cpp$")
      continue()
    endif()
    foreach(root IN LISTS roots)
      string(FIND "${path}" "${root}/" at)
      if(at EQUAL 0)
        file(RELATIVE_PATH relative ${root} ${path})
        list(APPEND batched ${path})
        list(APPEND included ${relative})
        break()
      endif()
    endforeach()
  endforeach()
  list(LENGTH included count)
  if(count LESS 2)
    return()
  endif()

  set(dir ${binary_dir}/unity)
  set(batch_files "")
  set(text "")
  set(in_batch 0)
  set(n 0)
  foreach(relative IN LISTS included)
    string(APPEND text "#include \"${relative}\"\n")
    math(EXPR in_batch "${in_batch} + 1")
    if(in_batch EQUAL ORVANE_UNITY_BATCH)
      _orvane_unity_write(${dir}/${target}_${n}.cpp "${text}")
      list(APPEND batch_files ${dir}/${target}_${n}.cpp)
      math(EXPR n "${n} + 1")
      set(text "")
      set(in_batch 0)
    endif()
  endforeach()
  if(in_batch GREATER 0)
    _orvane_unity_write(${dir}/${target}_${n}.cpp "${text}")
    list(APPEND batch_files ${dir}/${target}_${n}.cpp)
  endif()

  # The sources stay listed (IDEs, the include and key checks read them) but
  # are not compiled on their own; an edit to one rebuilds its batch through
  # the batch's header dependencies.
  set_source_files_properties(${batched} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
  target_sources(${target} PRIVATE ${batch_files})
  # GCC warns of a type with a member from an anonymous namespace when the type
  # is defined outside the main file, which is meant for headers; in a batch
  # every source is outside the main file, yet still a source of its own.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set_source_files_properties(${batch_files} TARGET_DIRECTORY ${target} PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
  endif()
endfunction()

# Rewrites a batch file only when its text changes, so that a reconfigure
# rebuilds nothing.
function(_orvane_unity_write file text)
  if(EXISTS ${file})
    file(READ ${file} old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE ${file} "${text}")
endfunction()
