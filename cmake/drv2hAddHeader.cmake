# drv2h_add_header(<target> <image>)
#
# Generates _SYS_BIN.h from <image> (any file; relative to the calling
# directory's source directory) at build time, in a directory of the build
# tree that belongs to <target>, and adds that directory to the target's
# private include directories, so that its sources can
# #include "_SYS_BIN.h".  The header is made again when the image or drv2h
# changes.  Call it in the directory that defines <target>.
#
# drv2h itself is the target drv2h::drv2h: the project's own when it is
# added with add_subdirectory, the installed one when found with
# find_package.  When cross-compiling, set DRV2H_EXECUTABLE to a drv2h that
# runs on the build machine, or find an installed one with find_package.
function(drv2h_add_header target image)
  if(NOT ARGC EQUAL 2)
    message(FATAL_ERROR "drv2h_add_header: takes a target and one image, not: ${ARGV}")
  endif()
  if(NOT TARGET ${target})
    message(FATAL_ERROR "drv2h_add_header: ${target} is not a target")
  endif()
  get_target_property(earlier ${target} DRV2H_IMAGE)
  if(earlier)
    message(FATAL_ERROR
      "drv2h_add_header: ${target} already has a header, from ${earlier}. "
      "The header's name, _SYS_BIN.h, is fixed, so a target can include only one; "
      "give each image a target of its own.")
  endif()

  # The command, and the file whose change makes the header again.
  if(DRV2H_EXECUTABLE)
    set(tool ${DRV2H_EXECUTABLE})
    set(tool_file ${DRV2H_EXECUTABLE})
  elseif(TARGET drv2h::drv2h)
    get_target_property(imported drv2h::drv2h IMPORTED)
    if(CMAKE_CROSSCOMPILING AND NOT imported)
      message(FATAL_ERROR
        "drv2h_add_header: cross-compiling, the drv2h built here cannot run on the build "
        "machine; set DRV2H_EXECUTABLE to a native drv2h")
    endif()
    set(tool drv2h::drv2h)
    set(tool_file $<TARGET_FILE:drv2h::drv2h>)
  else()
    message(FATAL_ERROR "drv2h_add_header: no drv2h; use find_package(drv2h) or add_subdirectory")
  endif()

  cmake_path(ABSOLUTE_PATH image BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE
             OUTPUT_VARIABLE image_path)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/drv2h/${target})
  # drv2h works in its current directory, which must exist when it runs.
  file(MAKE_DIRECTORY ${dir})
  add_custom_command(
    OUTPUT ${dir}/_SYS_BIN.h
    BYPRODUCTS ${dir}/drv.sys
    COMMAND ${CMAKE_COMMAND} -E copy ${image_path} ${dir}/drv.sys
    COMMAND ${tool}
    DEPENDS ${image_path} ${tool_file}
    WORKING_DIRECTORY ${dir}
    COMMENT "Generating _SYS_BIN.h for ${target} from ${image}"
    VERBATIM)
  target_sources(${target} PRIVATE ${dir}/_SYS_BIN.h)
  target_include_directories(${target} PRIVATE ${dir})
  set_target_properties(${target} PROPERTIES DRV2H_IMAGE ${image_path})
endfunction()
