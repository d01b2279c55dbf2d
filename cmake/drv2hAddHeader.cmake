# The functions of drv2h's CMake package, also defined for add_subdirectory
# users.
#
# drv2h_add_header(<target> <image>)
#
#   Generates _SYS_BIN.h from <image> at build time, in a directory of the
#   build tree that belongs to <target>, and adds that directory to the
#   target's private include directories, so that its sources can
#   #include "_SYS_BIN.h".  One image per target: the header's names are
#   fixed.
#
# drv2h_add_image(<target> <image> NAME <name>)
#
#   Gives <target> the image as the C array <name>, any number of images per
#   target.  The target's sources #include "<name>.h", which declares
#     extern unsigned char <name>[];    the image's bytes, then a zero
#     extern const size_t <name>_size;  the image's length
#   for C and C++ alike; a generated source of the target's defines them
#   from the header that drv2h writes for the image.
#
# For both: <image> is any file, relative to the calling directory's source
# directory unless absolute; it must exist (or be the output of a custom
# command); the call must be made in the directory that defines <target>.
# The header is made again when the image or drv2h changes, not otherwise.
#
# drv2h itself is the target drv2h::drv2h: the project's own when it is
# added with add_subdirectory, the installed one when found with
# find_package.  When cross-compiling, set DRV2H_EXECUTABLE to a drv2h that
# runs on the build machine, or find an installed one with find_package; a
# packaged drv2h for another system (the Windows zip's) runs through
# CMAKE_CROSSCOMPILING_EMULATOR.

# Stops the configure, naming the cause, when <target> or <image> cannot
# take a header from this directory; gives the image's absolute path in
# image_path.
function(_drv2h_check_call caller target image)
  if(NOT TARGET ${target})
    message(FATAL_ERROR "${caller}: ${target} is not a target")
  endif()
  get_target_property(target_dir ${target} SOURCE_DIR)
  if(NOT target_dir STREQUAL CMAKE_CURRENT_SOURCE_DIR)
    message(FATAL_ERROR
      "${caller}: call it in the directory that defines ${target} (${target_dir}), "
      "not in ${CMAKE_CURRENT_SOURCE_DIR}: the rule that makes the header belongs "
      "to the target's directory")
  endif()
  cmake_path(ABSOLUTE_PATH image BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE
             OUTPUT_VARIABLE path)
  get_source_file_property(generated ${path} GENERATED)
  if(NOT EXISTS ${path} AND NOT generated)
    message(FATAL_ERROR "${caller}: the image ${image} does not exist (no file ${path})")
  endif()
  if(IS_DIRECTORY ${path})
    message(FATAL_ERROR "${caller}: the image ${image} is a directory (${path})")
  endif()
  set(image_path ${path} PARENT_SCOPE)
endfunction()

# The command that runs drv2h, in drv2h_tool, and the file whose change
# makes the header again, in drv2h_tool_file.
function(_drv2h_find_tool caller)
  if(DRV2H_EXECUTABLE)
    set(tool ${DRV2H_EXECUTABLE})
    set(tool_file ${DRV2H_EXECUTABLE})
  elseif(TARGET drv2h::drv2h)
    get_target_property(imported drv2h::drv2h IMPORTED)
    if(CMAKE_CROSSCOMPILING AND NOT imported)
      message(FATAL_ERROR
        "${caller}: cross-compiling, the drv2h built here cannot run on the build "
        "machine; set DRV2H_EXECUTABLE to a native drv2h")
    endif()
    set(tool drv2h::drv2h)
    set(tool_file $<TARGET_FILE:drv2h::drv2h>)
    if(imported AND DRV2H_PROGRAM_SYSTEM AND
       NOT DRV2H_PROGRAM_SYSTEM STREQUAL CMAKE_HOST_SYSTEM_NAME)
      if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
        message(FATAL_ERROR
          "${caller}: the drv2h found runs on ${DRV2H_PROGRAM_SYSTEM}, not on this "
          "${CMAKE_HOST_SYSTEM_NAME} machine; set CMAKE_CROSSCOMPILING_EMULATOR (wine, "
          "for a Windows drv2h) or DRV2H_EXECUTABLE to a native drv2h")
      endif()
      set(tool ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:drv2h::drv2h>)
    endif()
  else()
    message(FATAL_ERROR "${caller}: no drv2h; use find_package(drv2h) or add_subdirectory")
  endif()
  set(drv2h_tool ${tool} PARENT_SCOPE)
  set(drv2h_tool_file ${tool_file} PARENT_SCOPE)
endfunction()

# The rule that copies the image as drv.sys into <dir> and runs drv2h
# there, drv2h working in its current directory.
function(_drv2h_convert dir image_path comment)
  file(MAKE_DIRECTORY ${dir})
  add_custom_command(
    OUTPUT ${dir}/_SYS_BIN.h
    BYPRODUCTS ${dir}/drv.sys
    COMMAND ${CMAKE_COMMAND} -E copy ${image_path} ${dir}/drv.sys
    COMMAND ${drv2h_tool}
    DEPENDS ${image_path} ${drv2h_tool_file}
    WORKING_DIRECTORY ${dir}
    COMMENT "${comment}"
    VERBATIM)
endfunction()

function(drv2h_add_header target image)
  if(NOT ARGC EQUAL 2)
    message(FATAL_ERROR "drv2h_add_header: takes a target and one image, not: ${ARGV}")
  endif()
  _drv2h_check_call(drv2h_add_header ${target} ${image})
  get_target_property(earlier ${target} DRV2H_IMAGE)
  if(earlier)
    message(FATAL_ERROR
      "drv2h_add_header: ${target} already has a header, from ${earlier}. "
      "The header's name, _SYS_BIN.h, is fixed, so a target can include only one; "
      "give each image a target of its own, or use drv2h_add_image.")
  endif()
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/_SYS_BIN.h)
    message(WARNING
      "drv2h_add_header: ${CMAKE_CURRENT_SOURCE_DIR}/_SYS_BIN.h stands beside the sources "
      "of ${target}; #include \"_SYS_BIN.h\" finds it before the generated header. "
      "Remove it.")
  endif()
  _drv2h_find_tool(drv2h_add_header)

  set(dir ${CMAKE_CURRENT_BINARY_DIR}/drv2h/${target})
  _drv2h_convert(${dir} ${image_path} "Generating _SYS_BIN.h for ${target} from ${image}")
  target_sources(${target} PRIVATE ${dir}/_SYS_BIN.h)
  target_include_directories(${target} PRIVATE ${dir})
  set_target_properties(${target} PROPERTIES DRV2H_IMAGE ${image_path})
endfunction()

function(drv2h_add_image target image)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "NAME" "")
  if(arg_UNPARSED_ARGUMENTS OR NOT DEFINED arg_NAME)
    message(FATAL_ERROR
      "drv2h_add_image: takes a target, an image and NAME <name>, not: ${ARGV}")
  endif()
  set(name ${arg_NAME})
  if(NOT name MATCHES "^[A-Za-z_][A-Za-z0-9_]*$" OR name STREQUAL "SYSDATALEN")
    message(FATAL_ERROR
      "drv2h_add_image: the NAME \"${name}\" is not a C identifier that the image's "
      "array can take")
  endif()
  _drv2h_check_call(drv2h_add_image ${target} ${image})
  get_target_property(names ${target} DRV2H_IMAGE_NAMES)
  if(names AND name IN_LIST names)
    message(FATAL_ERROR "drv2h_add_image: ${target} already has an image named ${name}")
  endif()
  _drv2h_find_tool(drv2h_add_image)

  # Each image in a directory of its own, where the generated source finds
  # its _SYS_BIN.h before any other; the declarations in one directory for
  # all of the target's images.
  set(base ${CMAKE_CURRENT_BINARY_DIR}/drv2h/${target})
  set(dir ${base}/images/${name})
  set(include_dir ${base}/include)
  _drv2h_convert(${dir} ${image_path} "Generating the image ${name} for ${target} from ${image}")

  file(CONFIGURE OUTPUT ${include_dir}/${name}.h @ONLY CONTENT
"/* Generated by drv2h_add_image from @image@. */
#ifndef DRV2H_IMAGE_@name@_H
#define DRV2H_IMAGE_@name@_H

#include <stddef.h>

#ifdef __cplusplus
extern \"C\" {
#endif

/* The image's bytes, then the terminating zero of the literal they
   come from. */
extern unsigned char @name@[];
/* The image's length in bytes. */
extern const size_t @name@_size;

#ifdef __cplusplus
}
#endif

#endif
")
  # C where the project has it, C++ for projects that enable only C++.
  get_property(languages GLOBAL PROPERTY ENABLED_LANGUAGES)
  if("C" IN_LIST languages)
    set(source ${dir}/${name}.c)
  else()
    set(source ${dir}/${name}.cpp)
  endif()
  file(CONFIGURE OUTPUT ${source} @ONLY CONTENT
"/* Generated by drv2h_add_image: the definitions of @name@.h, from the
   header that drv2h writes for @image@. */
#include \"@name@.h\"

#define gcbSYSData @name@
#include \"_SYS_BIN.h\"

const size_t @name@_size = SYSDATALEN;
")
  target_sources(${target} PRIVATE ${dir}/_SYS_BIN.h ${source} ${include_dir}/${name}.h)
  target_include_directories(${target} PRIVATE ${include_dir})
  set_property(TARGET ${target} APPEND PROPERTY DRV2H_IMAGE_NAMES ${name})
endfunction()
