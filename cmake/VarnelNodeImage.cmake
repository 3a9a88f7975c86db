# varnel_add_node_image(NAME [SOURCES] source... [TARGET target])
#
# Builds the simulator binary varnel-NAME (or TARGET) from a node image's
# sources against the simulator's libraries: the image's files are compiled
# into the binary, beside the simulator's start-up and main loop. An image
# supplies the interface of system/NodeImage.h; one that leaves a handler
# out fails to link, and the linker names it. The image's objects are also
# a library, varnel_image_NAME, for the image's own tests.
#
# Used by this repository for its images and, installed with
# find_package(Varnel), by a folder of its own.
function(varnel_add_node_image name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "TARGET" "SOURCES")
  set(sources ${ARG_SOURCES} ${ARG_UNPARSED_ARGUMENTS})
  if(NOT sources)
    message(FATAL_ERROR "varnel_add_node_image(${name}): no sources: name the image's .cpp files")
  endif()
  set(target varnel-${name})
  if(ARG_TARGET)
    set(target ${ARG_TARGET})
  endif()
  add_library(varnel_image_${name} OBJECT ${sources})
  target_link_libraries(varnel_image_${name} PUBLIC Varnel::core)
  add_executable(${target})
  target_link_libraries(${target} PRIVATE varnel_image_${name} Varnel::main)
  # The binary lands at the top of the build folder (build/varnel-NAME).
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  if(VARNEL_IPO)
    # The simulator's libraries are built with link-time optimisation; so
    # is the binary that links them.
    set_target_properties(varnel_image_${name} ${target} PROPERTIES INTERPROCEDURAL_OPTIMIZATION ON)
  endif()
endfunction()
