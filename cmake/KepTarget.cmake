# The layers of kepcomport, each an object library: the OS boundary (os/),
# the component framework (framework/), the run-time unit (runtime/) and the
# design-time unit (design/). A layer's sources see its own public folder and
# those of the layers below it, never one above, so an include that goes the
# wrong way fails the build.
#
#   kep_layer(<name> [PUBLIC <folders>] [BELOW <layers>] SOURCES <files>)
function(kep_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 layer "" "" "PUBLIC;BELOW;SOURCES")
  add_library(${name} OBJECT ${layer_SOURCES})
  if(layer_PUBLIC)
    target_include_directories(${name} PUBLIC ${layer_PUBLIC})
  endif()
  # Object libraries take only the usage requirements (include folders) of
  # what they link; the objects meet in the kepcomport library.
  target_link_libraries(${name} PUBLIC ${layer_BELOW})
  target_compile_options(${name} PRIVATE ${KEP_WARNINGS})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  # kep/export.h: KEP_API exports from the shared library, whose other
  # symbols stay hidden, so that a missing mark fails the link of its users.
  target_include_directories(${name} PUBLIC ${KEP_EXPORT_INCLUDE_DIR})
  if(BUILD_SHARED_LIBS)
    target_compile_definitions(${name} PRIVATE kepcomport_EXPORTS)
    set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  else()
    target_compile_definitions(${name} PUBLIC KEP_STATIC_DEFINE)
  endif()
endfunction()
