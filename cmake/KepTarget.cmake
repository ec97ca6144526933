# Common settings of the object libraries that make up kepcomport.
function(kep_object_library name)
  add_library(${name} OBJECT ${ARGN})
  target_include_directories(${name} PUBLIC
    ${PROJECT_SOURCE_DIR}/platform/include ${PROJECT_SOURCE_DIR}/runtime ${PROJECT_SOURCE_DIR}/design)
  target_compile_options(${name} PRIVATE ${KEP_WARNINGS})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()
