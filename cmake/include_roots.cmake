# The include roots of the tree's libraries. Each library's root is a view of
# the tree holding its own folder and nothing else (a link in the build tree),
# handed on to whatever links the library. A library so sees its own headers
# and those of the libraries it links, each by its path from the tree's root
# ("fwemu/emulator.h"): an include of a folder it does not link fails to
# compile, and the build keeps the layers as the link lines state them.

# globe_include_view(path var): sets var to the view holding only `path` (a
# folder or one header) of the tree, making it on first use.
function(globe_include_view path var)
  string(REPLACE "/" "_" name ${path})
  set(view ${PROJECT_BINARY_DIR}/include-roots/${name})
  if(NOT EXISTS ${view}/${path})
    get_filename_component(parent ${view}/${path} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${path} ${view}/${path} SYMBOLIC)
  endif()
  set(${var} ${view} PARENT_SCOPE)
endfunction()

# globe_include_root(target path [SEES path ...] [SEES_PUBLIC path ...]):
# the target's own view, public. SEES adds views of what it includes without
# linking it, for a target under the layer whose headers it implements (a
# platform folder includes the engine's pin map, and the engine links the
# platform); SEES_PUBLIC a header-only part of another folder that its own
# headers include (the machines' button table under the front ends' library).
function(globe_include_root target path)
  cmake_parse_arguments(R "" "" "SEES;SEES_PUBLIC" ${ARGN})
  globe_include_view(${path} view)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${view})
  else()
    target_include_directories(${target} PUBLIC ${view})
  endif()
  foreach(seen ${R_SEES})
    globe_include_view(${seen} seen_view)
    target_include_directories(${target} PRIVATE ${seen_view})
  endforeach()
  foreach(seen ${R_SEES_PUBLIC})
    globe_include_view(${seen} seen_view)
    target_include_directories(${target} PUBLIC ${seen_view})
  endforeach()
endfunction()
