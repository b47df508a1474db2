# The layers, as the build enforces them. A header is included by its path below its root
# ("book/depth_book.hpp" below core/), and no target gets a whole root on its include path: each
# layer publishes an include root of its own in the build tree that holds only its folder (a link
# layers/<layer>/book -> core/book). A target therefore finds the headers of the layers it links
# and nothing else; an include across the rules is a file the compiler cannot find.
#
#   ostrel_layer(<layer> TARGET <target> ROOT <dir> FOLDER <folder below ROOT> [USES <layer>...])
#
# USES lists every layer the folder may include, the ones it reaches through another layer too:
# a layer's target links its uses PUBLIC, so whatever they may use is visible as well, and the
# check below fails on a use that is not written down.
function(ostrel_layer layer)
  cmake_parse_arguments(L "" "TARGET;ROOT;FOLDER" "USES" ${ARGN})
  set(include_root ${CMAKE_BINARY_DIR}/layers/${layer})
  get_filename_component(parent ${include_root}/${L_FOLDER} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${L_ROOT}/${L_FOLDER} ${include_root}/${L_FOLDER} SYMBOLIC)
  target_include_directories(${L_TARGET} PUBLIC ${include_root})
  foreach(use ${L_USES})
    target_link_libraries(${L_TARGET} PUBLIC ostrel_${use})
  endforeach()
  # One header of the folder stands for it in the check.
  file(GLOB headers RELATIVE ${L_ROOT} ${L_ROOT}/${L_FOLDER}/*.hpp)
  list(SORT headers)
  list(GET headers 0 header)
  set_property(GLOBAL APPEND PROPERTY OSTREL_LAYERS ${layer})
  set_property(GLOBAL PROPERTY OSTREL_LAYER_${layer}_TARGET ${L_TARGET})
  set_property(GLOBAL PROPERTY OSTREL_LAYER_${layer}_HEADER ${header})
  set_property(GLOBAL PROPERTY OSTREL_LAYER_${layer}_USES ${L_USES})
endfunction()

# The check that the rule holds (test layers_enforced): for every layer and every other layer it
# may not use, a one-line source in that layer's place including the other's header. Each must
# fail to build, and fail on that very include; one that builds, or fails for another reason,
# fails the test.
function(ostrel_layer_check)
  get_property(layers GLOBAL PROPERTY OSTREL_LAYERS)
  set(probe_dir ${CMAKE_BINARY_DIR}/layers/probes)
  set(probes "")
  foreach(layer ${layers})
    get_property(target GLOBAL PROPERTY OSTREL_LAYER_${layer}_TARGET)
    get_property(uses GLOBAL PROPERTY OSTREL_LAYER_${layer}_USES)
    foreach(other ${layers})
      if(other STREQUAL layer OR other IN_LIST uses)
        continue()
      endif()
      get_property(header GLOBAL PROPERTY OSTREL_LAYER_${other}_HEADER)
      set(name layer_probe_${layer}_uses_${other})
      file(CONFIGURE OUTPUT ${probe_dir}/${name}.cpp CONTENT "#include \"${header}\"\n" @ONLY)
      add_library(${name} OBJECT EXCLUDE_FROM_ALL ${probe_dir}/${name}.cpp)
      target_link_libraries(${name} PRIVATE ${target})
      # Only whether the include is found is in question: preprocessing answers it, and quickly
      # even when a broken rule lets a header with all of Asio behind it through.
      target_compile_options(${name} PRIVATE -E)
      list(APPEND probes "${name}=${header}")
    endforeach()
  endforeach()
  add_test(NAME layers_enforced
    COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} "-DPROBES=${probes}"
            -P ${PROJECT_SOURCE_DIR}/cmake/check_layers.cmake)
  set_tests_properties(layers_enforced PROPERTIES LABELS unit TIMEOUT 300)
endfunction()
