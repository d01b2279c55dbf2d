# The functions of drv2h's CMake package, also defined for add_subdirectory
# users:
#
#   drv2h_add_header(<target> <image> [DEPENDS <target>...])
#   drv2h_add_image(<target> <image> NAME <name> [CONST] [PUBLIC] [ALIGN <n>]
#                   [SECTION <section>] [DEPENDS <target>...])
#
# Their reference is doc/cmake.md of drv2h's sources (installed as
# share/doc/drv2h/cmake.md).

# The policies this file is written for, whatever the project that
# includes it declares (with cmake_minimum_required(VERSION 2.8.12) if()
# would not know IN_LIST): CMake records a function's policies where it is
# defined, so the functions below keep these wherever they are called, and
# include() and find_package() keep them to this file.
cmake_policy(VERSION 3.25)

# The longest image that Microsoft's compiler takes before version 19.30
# (Visual Studio 2022 17.0): its string literals, joined, hold at most
# 65,535 bytes with the terminating zero.
set(_DRV2H_OLD_MSVC_LIMIT 65534)
set(_DRV2H_OLD_MSVC_LIFTED 19.30)
# This file, which the build also runs as a script to check an image's size
# (at its end).
set(_DRV2H_MODULE_FILE ${CMAKE_CURRENT_LIST_FILE})

# Keywords of C (up to C23) and C++ (up to C++20), which no image's array
# can be named.
set(_DRV2H_KEYWORDS
  alignas alignof and and_eq asm auto bitand bitor bool break case catch char
  char8_t char16_t char32_t class co_await co_return co_yield compl concept const
  const_cast consteval constexpr constinit continue decltype default delete do
  double dynamic_cast else enum explicit export extern false float for friend
  goto if inline int long mutable namespace new noexcept not not_eq nullptr
  operator or or_eq private protected public register reinterpret_cast requires
  restrict return short signed sizeof static static_assert static_cast struct
  switch template this thread_local throw true try typedef typeid typename typeof
  typeof_unqual union unsigned using virtual void volatile wchar_t while xor
  xor_eq)

# Whether Microsoft's compiler <id> of <version> limits the image, in <out>.
function(_drv2h_old_msvc_limits out id version)
  if(id STREQUAL "MSVC" AND version VERSION_LESS _DRV2H_OLD_MSVC_LIFTED)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# Gives in <out> why Microsoft's compiler <id> of <version> would reject the
# header of an image of <size> bytes, or nothing when it takes it.
function(_drv2h_old_msvc_problem out id version size)
  set(problem "")
  _drv2h_old_msvc_limits(limits "${id}" "${version}")
  if(limits AND size GREATER _DRV2H_OLD_MSVC_LIMIT)
    string(CONCAT problem
      "the image is ${size} bytes, and MSVC ${version} rejects the header of an image "
      "of more than ${_DRV2H_OLD_MSVC_LIMIT} bytes (fatal error C1091: its string "
      "literal is limited to 65,535 bytes); MSVC ${_DRV2H_OLD_MSVC_LIFTED} (Visual "
      "Studio 2022 17.0) lifts the limit")
  endif()
  set(${out} "${problem}" PARENT_SCOPE)
endfunction()

# Gives in <out> why <name> cannot name an image of the project, whose
# images so far are named in the global property DRV2H_IMAGE_NAMES, or
# nothing when it can.  The arrays and their lengths are global symbols, so
# a name given twice anywhere in the project, in any target, would link
# one image where the other is meant.
function(_drv2h_name_problem out name)
  get_property(others GLOBAL PROPERTY DRV2H_IMAGE_NAMES)
  set(problem "")
  if(NOT name MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
    set(problem "is not a C identifier")
  elseif(name IN_LIST _DRV2H_KEYWORDS)
    set(problem "is a keyword of C or C++")
  elseif(name MATCHES "^_[A-Z_]" OR name MATCHES "__")
    set(problem "is a reserved identifier (a leading _ before a capital or _, or a __)")
  elseif(name STREQUAL "SYSDATALEN" OR name STREQUAL "gcbSYSData")
    set(problem "is one of the names of the header that drv2h writes")
  elseif(name IN_LIST others)
    get_property(call GLOBAL PROPERTY DRV2H_IMAGE_CALL_${name})
    set(problem "is already the name of an image of the project, given by ${call}")
  else()
    foreach(other IN LISTS others)
      get_property(call GLOBAL PROPERTY DRV2H_IMAGE_CALL_${other})
      if(name STREQUAL "${other}_size")
        set(problem "is the name of the length of the project's image ${other}, given by ${call}")
      elseif("${name}_size" STREQUAL other)
        set(problem "would name its length ${name}_size, the name of the project's image given by ${call}")
      endif()
    endforeach()
  endif()
  set(${out} "${problem}" PARENT_SCOPE)
endfunction()

# Gives in <out> the header that an image's <name>.h would hide from the
# sources of <target>, or nothing: the image's headers lie in a directory
# on the target's include path, which both forms of #include search, so a
# <name>.h that the compilers or the target already find (string.h,
# stdio.h, errno.h, the project's own config.h) would be replaced by the
# image's.  The directories searched: each enabled language's implicit
# include directories, and the target's own include directories at the
# call.
function(_drv2h_shadowed_header out target name)
  get_property(languages GLOBAL PROPERTY ENABLED_LANGUAGES)
  set(dirs "")
  foreach(language C CXX)
    if(language IN_LIST languages)
      list(APPEND dirs ${CMAKE_${language}_IMPLICIT_INCLUDE_DIRECTORIES})
    endif()
  endforeach()
  get_target_property(target_dirs ${target} INCLUDE_DIRECTORIES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  foreach(dir IN LISTS target_dirs)
    if(dir AND NOT dir MATCHES "\\$<")
      cmake_path(ABSOLUTE_PATH dir BASE_DIRECTORY ${source_dir} NORMALIZE)
      list(APPEND dirs ${dir})
    endif()
  endforeach()
  foreach(dir IN LISTS dirs)
    if(EXISTS ${dir}/${name}.h)
      set(${out} ${dir}/${name}.h PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

# Whether the compiler of <language> takes cl's command line (MSVC, and
# clang-cl too), in <out>: by its front end, not by its id.
function(_drv2h_msvc_like out language)
  if(CMAKE_${language}_COMPILER_FRONTEND_VARIANT STREQUAL "MSVC" OR
     (MSVC AND NOT CMAKE_${language}_COMPILER_FRONTEND_VARIANT))
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# The standard headers that a source commonly includes before an image's,
# which the check of a name includes first: a name that one of them takes
# (stdin, EOF, errno, assert) then stops the configure.  Those that a
# standard brought in later are included only under it (<cstdint> is
# C++11's, and libstdc++ refuses it before; <stdint.h> C99's), so that a
# project of C90 or C++98 is checked under its own standard.
set(_DRV2H_C_HEADERS stddef.h stdio.h stdlib.h string.h stdint.h errno.h assert.h limits.h)
set(_DRV2H_CXX_HEADERS cstddef cstdio cstdlib cstring cstdint cerrno cassert climits)
set(_DRV2H_HEADER_SINCE_stdint.h
    "defined(__cplusplus) || defined(_MSC_VER) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L)")
set(_DRV2H_HEADER_SINCE_cstdint "__cplusplus >= 201103L || (defined(_MSVC_LANG) && _MSVC_LANG >= 201103L)")

# Gives in <out> the lines that open a file's text, stopping the compile
# with one line that says why where <name> or <name>_size is a macro, and
# otherwise taking the text up to the "#endif" that the file ends with: a
# definition that the configure cannot see (one added to the target after
# the call, a directory's, a header included first) would otherwise give
# the preprocessor's debris.  <image> and <call> name what the line names.
function(_drv2h_macro_guard out name image call)
  set(said "drv2h_add_image: ${name} or ${name}_size is a macro here, so ${image} cannot take the NAME ${name}; see ${call}")
  string(REPLACE "\\" "/" said "${said}")
  string(REPLACE "\"" "'" said "${said}")
  set(${out} "#if defined(${name}) || defined(${name}_size)
#error \"${said}\"
#else" PARENT_SCOPE)
endfunction()

# The options of <target> that the configure can see (no generator
# expressions), for the check of its images' names, in <out>.
function(_drv2h_visible_options out target)
  set(options "")
  foreach(property COMPILE_OPTIONS COMPILE_DEFINITIONS)
    get_target_property(values ${target} ${property})
    foreach(value IN LISTS values)
      if(value AND NOT value MATCHES "\\$<")
        if(property STREQUAL "COMPILE_DEFINITIONS")
          set(value -D${value})
        endif()
        list(APPEND options ${value})
      endif()
    endforeach()
  endforeach()
  set(${out} "${options}" PARENT_SCOPE)
endfunction()

# Whether the declarations and definitions of the images <names...>, as
# their headers and generated sources make them, compile together in one
# try with the project's C and C++ compilers under <options> and warnings
# as errors, after the standard headers that sources commonly include; in
# <out>, nothing where they do, and otherwise the compiler's first error
# line, whole, and in <out_language> the language whose compiler said it.
# A result is kept in the cache for the names, compilers and options it was
# found with.
function(_drv2h_try_names out out_language options)
  get_property(languages GLOBAL PROPERTY ENABLED_LANGUAGES)
  set(names ${ARGN})
  set(compilers "")
  foreach(language C CXX)
    if(language IN_LIST languages)
      string(APPEND compilers "${CMAKE_${language}_COMPILER};${CMAKE_${language}_FLAGS};")
    endif()
  endforeach()
  string(MD5 key "${names};${compilers};${options}")
  set(cached DRV2H_NAMES_COMPILE_${key})
  set(cached_language DRV2H_NAMES_LANGUAGE_${key})
  if(DEFINED ${cached})
    set(${out} "${${cached}}" PARENT_SCOPE)
    set(${out_language} "${${cached_language}}" PARENT_SCOPE)
    return()
  endif()
  # Both languages in one try: one project to configure, not two.
  set(extension_C c)
  set(extension_CXX cpp)
  set(sources "")
  set(strict -Wall -Werror)
  foreach(language C CXX)
    if(NOT language IN_LIST languages)
      continue()
    endif()
    set(extern_c "")
    set(extern_c_end "")
    set(headers ${_DRV2H_C_HEADERS})
    if(language STREQUAL "CXX")
      set(extern_c "extern \"C\" {")
      set(extern_c_end "}")
      list(APPEND headers ${_DRV2H_CXX_HEADERS})
    endif()
    _drv2h_msvc_like(msvc_like ${language})
    if(msvc_like)
      set(strict /WX)
    endif()
    # Each only where the compiler has it: a toolchain's headers may lack
    # some (Wine's SDK under clang-cl has no <cassert>), which says nothing
    # of the name.  A compiler without __has_include includes them all.
    set(text "")
    foreach(header IN LISTS headers)
      set(since "1")
      if(DEFINED _DRV2H_HEADER_SINCE_${header})
        set(since "${_DRV2H_HEADER_SINCE_${header}}")
      endif()
      string(APPEND text "#if ${since}
#if defined(__has_include)
#if __has_include(<${header}>)
#include <${header}>
#endif
#else
#include <${header}>
#endif
#endif
")
    endforeach()
    foreach(name IN LISTS names)
      _drv2h_macro_guard(guard ${name} "an image" "the standard headers included before it")
      string(APPEND text "
${guard}
${extern_c}
extern unsigned char ${name}[];
extern const size_t ${name}_size;
${extern_c_end}
unsigned char ${name}[] = \"x\";
const size_t ${name}_size = sizeof ${name} - 1;
#endif
")
    endforeach()
    set(source ${CMAKE_BINARY_DIR}/drv2h_names/${key}/drv2h_name.${extension_${language}})
    file(WRITE ${source} "${text}")
    list(APPEND sources ${source})
  endforeach()
  set(said "")
  set(language "")
  if(sources)
    set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
    try_compile(compiles SOURCES ${sources} COMPILE_DEFINITIONS ${options} ${strict}
                OUTPUT_VARIABLE output)
    if(NOT compiles)
      # The C compiler's line where it has one, whatever order the try
      # built its sources in, and otherwise the C++ compiler's.
      # (A loop's variable is its own: the language found is kept apart.)
      foreach(said_by C CXX)
        string(REGEX MATCH
          "[^\n]*drv2h_name\\.${extension_${said_by}}[:(][^\n]*(: error|: fatal error|: warning|error C[0-9]+|warning C[0-9]+)[^\n]*"
          said "${output}")
        if(NOT said STREQUAL "")
          set(language ${said_by})
          break()
        endif()
      endforeach()
      # Otherwise the first error, in a header the source includes: the
      # language is that of the last of the sources named before it (the
      # compile's command, or the chain of includes).
      if(said STREQUAL "")
        string(REGEX MATCH "[^\n]*(: error|: fatal error|error C[0-9]+)[^\n]*" said "${output}")
        if(NOT said STREQUAL "")
          string(FIND "${output}" "${said}" at)
          string(SUBSTRING "${output}" 0 ${at} before)
          string(REGEX MATCHALL "drv2h_name\\.(cpp|c)" named "${before}")
          if(named)
            list(GET named -1 last)
            set(language C)
            if(last MATCHES "cpp$")
              set(language CXX)
            endif()
          endif()
        endif()
      endif()
      # The compiler's own line, whole: its file and position too.
      string(STRIP "${said}" said)
      if(said STREQUAL "")
        set(said "(the configure's log in CMakeFiles says more)")
      endif()
    endif()
  endif()
  set(${cached} "${said}" CACHE INTERNAL "why ${names} cannot name images")
  set(${cached_language} "${language}" CACHE INTERNAL "whose compiler said so")
  set(${out} "${said}" PARENT_SCOPE)
  set(${out_language} "${language}" PARENT_SCOPE)
endfunction()

# Queues the image <name> of <target> for the check that its declarations
# compile, under the target's options as they stand at the call: the
# check runs once, when the top-level directory has been read, in one try
# for all the images whose targets' options are the same, and only where
# that fails, one a name.  A name that the compiler or a standard header
# already takes (size_t, NULL, stdin, errno, a predefined macro such as
# linux or unix, main, a built-in such as printf) would configure and then
# not build.
function(_drv2h_queue_compile_check name target)
  _drv2h_visible_options(options ${target})
  set_property(GLOBAL APPEND PROPERTY DRV2H_NAMES_TO_CHECK ${name})
  set_property(GLOBAL PROPERTY DRV2H_NAME_TARGET_${name} ${target})
  set_property(GLOBAL PROPERTY DRV2H_NAME_OPTIONS_${name} "${options}")
  get_property(queued GLOBAL PROPERTY DRV2H_NAME_CHECK_QUEUED)
  if(NOT queued)
    set_property(GLOBAL PROPERTY DRV2H_NAME_CHECK_QUEUED TRUE)
    cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _drv2h_check_queued_names)
  endif()
endfunction()

# The queued check: stops the configure at the first image, in the order
# of the calls, whose declarations do not compile.
function(_drv2h_check_queued_names)
  _drv2h_take_constants()
  get_property(names GLOBAL PROPERTY DRV2H_NAMES_TO_CHECK)
  set_property(GLOBAL PROPERTY DRV2H_NAMES_TO_CHECK "")
  set_property(GLOBAL PROPERTY DRV2H_NAME_CHECK_QUEUED FALSE)
  set(groups "")
  foreach(name IN LISTS names)
    get_property(options GLOBAL PROPERTY DRV2H_NAME_OPTIONS_${name})
    string(MD5 group "${options}")
    if(NOT group IN_LIST groups)
      list(APPEND groups ${group})
      set(options_${group} "${options}")
    endif()
    list(APPEND names_${group} ${name})
  endforeach()
  set(failing "")
  foreach(group IN LISTS groups)
    _drv2h_try_names(said language "${options_${group}}" ${names_${group}})
    if(NOT said STREQUAL "")
      list(APPEND failing ${names_${group}})
    endif()
  endforeach()
  foreach(name IN LISTS names)
    if(NOT name IN_LIST failing)
      continue()
    endif()
    get_property(options GLOBAL PROPERTY DRV2H_NAME_OPTIONS_${name})
    _drv2h_try_names(said language "${options}" ${name})
    if(said STREQUAL "")
      continue()
    endif()
    get_property(target GLOBAL PROPERTY DRV2H_NAME_TARGET_${name})
    get_property(call GLOBAL PROPERTY DRV2H_IMAGE_CALL_${name})
    set(by "the project's compilers, one of which says")
    if(NOT language STREQUAL "")
      set(by "the ${language} compiler (${CMAKE_${language}_COMPILER_ID} "
             "${CMAKE_${language}_COMPILER_VERSION}), which says")
      string(CONCAT by ${by})
    endif()
    message(FATAL_ERROR
      "drv2h_add_image: the NAME \"${name}\" does not compile as the image's array and "
      "length under ${target}'s options with ${by}: ${said}; this call is ${call}")
  endforeach()
endfunction()

# The longest alignment that Microsoft's __declspec(align) takes, the
# alignment of a PE program's sections that MSVC's linker and lld-link give
# unless the link says /ALIGN, which bounds what an array in the linked
# program keeps, and the longest section name that PE/COFF objects keep
# whole.
set(_DRV2H_MSVC_MOST_ALIGN 8192)
set(_DRV2H_MSVC_SECTION_ALIGN 4096)
set(_DRV2H_MSVC_SECTION_LENGTH 8)

# The section alignment that <target>'s link asks for with /ALIGN:<n>, as
# far as the configure sees it now (the linker flags, the target's link
# options), in <out>; the linkers' own where it asks for none.
function(_drv2h_msvc_link_align out target)
  set(most ${_DRV2H_MSVC_SECTION_ALIGN})
  get_target_property(options ${target} LINK_OPTIONS)
  get_target_property(flags ${target} LINK_FLAGS)
  foreach(words IN ITEMS "${CMAKE_EXE_LINKER_FLAGS}" "${CMAKE_SHARED_LINKER_FLAGS}"
                         "${CMAKE_MODULE_LINKER_FLAGS}" "${options}" "${flags}")
    string(REGEX MATCHALL "[-/][Aa][Ll][Ii][Gg][Nn]:[0-9]+" asked "${words}")
    foreach(option IN LISTS asked)
      string(REGEX REPLACE ".*:" "" n "${option}")
      if(n GREATER most)
        set(most ${n})
      endif()
    endforeach()
  endforeach()
  set(${out} ${most} PARENT_SCOPE)
endfunction()

# Gives in <out> the lines that define DRV2H_PLACEMENT, the attributes that
# align the image's array to <align> bytes and put it in the section
# <section> (either may be empty), for the compiler of <language>: or
# nothing where neither is asked for.  Stops the configure where the
# toolchain cannot take them.
function(_drv2h_placement out align section const language target)
  if(align STREQUAL "" AND section STREQUAL "")
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  _drv2h_msvc_like(msvc_like ${language})
  set(gnu "")
  set(msvc "")
  set(pragma "")
  if(NOT align STREQUAL "")
    set(problem "")
    if(NOT align MATCHES "^[1-9][0-9]*$")
      set(problem "is not a number of bytes")
    else()
      math(EXPR low_bits "${align} & (${align} - 1)")
      if(NOT low_bits EQUAL 0)
        set(problem "is not a power of two")
      elseif(msvc_like AND align GREATER _DRV2H_MSVC_MOST_ALIGN)
        set(problem "is more than the ${_DRV2H_MSVC_MOST_ALIGN} bytes that __declspec(align) takes")
      elseif(msvc_like)
        _drv2h_msvc_link_align(link_align ${target})
        if(align GREATER link_align)
          set(problem "is more than the ${link_align} bytes that the linker aligns ${target}'s sections to; give its link /ALIGN:${align} for more")
        endif()
      endif()
    endif()
    if(problem)
      message(FATAL_ERROR "drv2h_add_image: the ALIGN \"${align}\" ${problem}")
    endif()
    list(APPEND gnu "aligned(${align})")
    string(APPEND msvc "__declspec(align(${align})) ")
  endif()
  if(NOT section STREQUAL "")
    set(problem "")
    if(APPLE)
      if(NOT section MATCHES "^[A-Za-z0-9_]+,[A-Za-z0-9_.]+$")
        set(problem "is not a Mach-O segment and section, such as __DATA,__fw")
      endif()
    elseif(NOT section MATCHES "^[A-Za-z0-9_.$]+$")
      set(problem "holds characters other than letters, digits, _, . and $")
    else()
      string(LENGTH "${section}" length)
      if(msvc_like AND length GREATER _DRV2H_MSVC_SECTION_LENGTH)
        set(problem "is longer than the ${_DRV2H_MSVC_SECTION_LENGTH} characters of a PE/COFF section name")
      endif()
    endif()
    if(problem)
      message(FATAL_ERROR "drv2h_add_image: the SECTION \"${section}\" ${problem}")
    endif()
    # One section holds images of one kind: a CONST image beside a
    # writable one would be writable too (GCC makes the section writable,
    # MSVC's command line two sections of one name).
    set(kind writable)
    if(const)
      set(kind CONST)
    endif()
    if(kind STREQUAL "CONST")
      get_property(other GLOBAL PROPERTY DRV2H_SECTION_${section}_writable)
    else()
      get_property(other GLOBAL PROPERTY DRV2H_SECTION_${section}_CONST)
    endif()
    if(other)
      message(FATAL_ERROR "drv2h_add_image: the SECTION \"${section}\" holds the ${other}, so a ${kind} "
        "image cannot go there too: its array would not be kept as asked; give it a section of its own")
    endif()
    set_property(GLOBAL PROPERTY DRV2H_SECTION_${section}_${kind} "${kind} image of ${target}")
    list(APPEND gnu "section(\"${section}\")")
    string(APPEND msvc "__declspec(allocate(\"${section}\")) ")
    if(const)
      set(pragma "#pragma section(\"${section}\", read)\n")
    else()
      set(pragma "#pragma section(\"${section}\", read, write)\n")
    endif()
  endif()
  list(JOIN gnu ", " gnu)
  string(STRIP "${msvc}" msvc)
  set(${out} "
#if defined(_MSC_VER)
${pragma}#define DRV2H_PLACEMENT ${msvc}
#else
#define DRV2H_PLACEMENT __attribute__((${gnu}))
#endif
" PARENT_SCOPE)
endfunction()

# Stops the configure, naming the cause, when <target> or <image> cannot
# take a header; gives the image's path, or its generator expression, in
# image_path, and its size when it is known now in image_size.
function(_drv2h_check_call caller target image)
  if(NOT TARGET ${target})
    message(FATAL_ERROR "${caller}: ${target} is not a target")
  endif()
  set(size "")
  if(image MATCHES "\\$<")
    # A file that only the build knows, such as $<TARGET_FILE:driver>.
    set(path ${image})
  else()
    cmake_path(ABSOLUTE_PATH image BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE
               OUTPUT_VARIABLE path)
    cmake_path(IS_PREFIX CMAKE_BINARY_DIR ${path} NORMALIZE in_build_tree)
    if(CMAKE_BINARY_DIR STREQUAL CMAKE_SOURCE_DIR)
      set(in_build_tree FALSE)
    endif()
    get_source_file_property(generated ${path} GENERATED)
    if(IS_DIRECTORY ${path})
      message(FATAL_ERROR "${caller}: the image \"${image}\" is a directory (${path})")
    elseif(EXISTS ${path})
      file(SIZE ${path} size)
    elseif(NOT generated AND NOT in_build_tree)
      message(FATAL_ERROR "${caller}: the image \"${image}\" does not exist (no file ${path})")
    endif()
  endif()
  set(image_path ${path} PARENT_SCOPE)
  set(image_size "${size}" PARENT_SCOPE)
endfunction()

# Stops the configure when the compiler of <language> is one that rejects
# the header of an image of <size> bytes.  Where that compiler has a limit
# at all, gives in drv2h_size_check the command that checks the image again
# when the build makes its header: one that the build makes, or that grew
# since the configure, is known only then.
function(_drv2h_check_compiler caller image language size)
  set(id "${CMAKE_${language}_COMPILER_ID}")
  set(version "${CMAKE_${language}_COMPILER_VERSION}")
  set(check "")
  _drv2h_old_msvc_limits(limits "${id}" "${version}")
  if(limits)
    set(check ${CMAKE_COMMAND} -DDRV2H_CHECK_CALLER=${caller} -DDRV2H_CHECK_IMAGE=${image}
        -DDRV2H_CHECK_COMPILER_ID=${id} -DDRV2H_CHECK_COMPILER_VERSION=${version}
        -DDRV2H_CHECK_PATH=drv.sys -P ${_DRV2H_MODULE_FILE})
  endif()
  set(drv2h_size_check "${check}" PARENT_SCOPE)
  if(size STREQUAL "")
    return()
  endif()
  _drv2h_old_msvc_problem(problem "${id}" "${version}" ${size})
  if(problem)
    message(FATAL_ERROR "${caller}: ${image}: ${problem}")
  endif()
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

# The directory of an image's files under <dir>, in <out>: one a
# configuration, <dir>/$<CONFIG>, where the generator builds several and
# the image is a generator expression (a target's file, a path with
# $<CONFIG>), which may name another file in each; <dir> otherwise.  Each
# such directory is made now, with the subdirectory [<sub>] in it.
function(_drv2h_image_dir out dir image)
  set(sub "")
  if(ARGC GREATER 3)
    set(sub /${ARGV3})
  endif()
  get_property(multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
  if(multi_config AND image MATCHES "\\$<")
    foreach(config IN LISTS CMAKE_CONFIGURATION_TYPES)
      file(MAKE_DIRECTORY ${dir}/${config}${sub})
    endforeach()
    set(${out} ${dir}/$<CONFIG> PARENT_SCOPE)
  else()
    file(MAKE_DIRECTORY ${dir}${sub})
    set(${out} ${dir} PARENT_SCOPE)
  endif()
endfunction()

# The rule that copies the image as drv.sys into <dir> (made beforehand,
# perhaps one a configuration) and runs drv2h there, drv2h working in its
# current directory.
function(_drv2h_convert dir image_path comment)
  set(size_check "")
  if(drv2h_size_check)
    set(size_check COMMAND ${drv2h_size_check})
  endif()
  add_custom_command(
    OUTPUT ${dir}/_SYS_BIN.h
    BYPRODUCTS ${dir}/drv.sys
    COMMAND ${CMAKE_COMMAND} -E copy ${image_path} ${dir}/drv.sys
    ${size_check}
    COMMAND ${drv2h_tool}
    DEPENDS ${image_path} ${drv2h_tool_file}
    WORKING_DIRECTORY ${dir}
    COMMENT "${comment}"
    VERBATIM)
endfunction()

# Gives the image's library <library>, compiled in <language>, the symbol
# visibility of <target>: its <language>_VISIBILITY_PRESET, or else that of
# the other language, read when the build is generated, so that a preset
# set after the call counts too.  A shared library that hides its symbols
# then hides its images.  GCC's and Clang's flag; MSVC exports nothing
# that is not asked for, and a MinGW DLL is told to leave out the image
# <name> and its length.
function(_drv2h_follow_visibility target library language name)
  set(other CXX)
  if(language STREQUAL "CXX")
    set(other C)
  endif()
  # MinGW's linker exports every symbol of a DLL that asks for none;
  # the images are never among them.
  get_target_property(type ${target} TYPE)
  if(MINGW AND type MATCHES "^(SHARED|MODULE)_LIBRARY$")
    target_link_options(${target} PRIVATE "LINKER:--exclude-symbols,${name}:${name}_size")
  endif()
  set(own "$<TARGET_PROPERTY:${target},${language}_VISIBILITY_PRESET>")
  set(others "$<TARGET_PROPERTY:${target},${other}_VISIBILITY_PRESET>")
  set(preset "$<IF:$<BOOL:${own}>,${own},${others}>")
  target_compile_options(${library} PRIVATE
    "$<$<AND:$<${language}_COMPILER_ID:GNU,Clang,AppleClang>,$<BOOL:${preset}>>:-fvisibility=${preset}>")
endfunction()

# Has the image's library <library> built after the targets <targets...>,
# those of DEPENDS: the targets that make an image whose rule the build
# knows only in their own directory (an add_custom_command's OUTPUT there,
# with a target of that directory that depends on it).
function(_drv2h_order_after library)
  if(ARGN)
    add_dependencies(${library} ${ARGN})
  endif()
endfunction()

# Gives <target> the library <library> of this directory, which carries the
# generated files, their rule and their include directory, whatever
# directory defined <target>.  The property, not target_link_libraries, so
# that either of that command's signatures stays the target's own choice.
function(_drv2h_attach target library)
  set_property(TARGET ${target} APPEND PROPERTY LINK_LIBRARIES ${library})
  add_dependencies(${target} ${library})
endfunction()

# The arguments <arguments...>, each quoted, in <out>: "loader" "../a.bin",
# or "no arguments".
function(_drv2h_arguments_given out)
  set(given "")
  foreach(argument IN LISTS ARGN)
    string(APPEND given " \"${argument}\"")
  endforeach()
  string(STRIP "${given}" given)
  if(given STREQUAL "")
    set(given "no arguments")
  endif()
  set(${out} "${given}" PARENT_SCOPE)
endfunction()

# The image as the build log names it, in <out>: the path as the user wrote
# it, or, for a generator expression, which CMake before 3.26 leaves
# unevaluated in a rule's comment, the target whose file it is, or what it
# is.
function(_drv2h_image_label out image)
  set(label "${image}")
  if(image MATCHES "\\$<" AND CMAKE_VERSION VERSION_LESS 3.26)
    if(image MATCHES "^\\$<TARGET_FILE:([^>]+)>$")
      set(label "the file of the target ${CMAKE_MATCH_1}")
    else()
      set(label "a file of the build's making")
    endif()
  endif()
  set(${out} "${label}" PARENT_SCOPE)
endfunction()

# The language of <target>'s generated sources, in <out>: C++ where the
# sources that <target> has so far are C++ and none is C, so that the
# project's C++-only flags (add_definitions(-std=gnu++17)) reach no C
# source of drv2h's; otherwise C where the project has it, C++ for
# projects that enable only C++.
function(_drv2h_language out target)
  get_property(languages GLOBAL PROPERTY ENABLED_LANGUAGES)
  if(NOT "C" IN_LIST languages)
    set(${out} CXX PARENT_SCOPE)
    return()
  endif()
  set(language C)
  get_target_property(sources ${target} SOURCES)
  if("CXX" IN_LIST languages AND sources)
    foreach(source IN LISTS sources)
      get_filename_component(extension "${source}" LAST_EXT)
      string(REGEX REPLACE "^\\." "" extension "${extension}")
      if(extension IN_LIST CMAKE_C_SOURCE_FILE_EXTENSIONS)
        set(language C)
        break()
      elseif(extension IN_LIST CMAKE_CXX_SOURCE_FILE_EXTENSIONS)
        set(language CXX)
      endif()
    endforeach()
  endif()
  set(${out} ${language} PARENT_SCOPE)
endfunction()

function(drv2h_add_header target image)
  _drv2h_take_constants()
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "DEPENDS")
  if(arg_UNPARSED_ARGUMENTS OR "DEPENDS" IN_LIST arg_KEYWORDS_MISSING_VALUES)
    _drv2h_arguments_given(given ${ARGV})
    message(FATAL_ERROR
      "drv2h_add_header: takes a target, one image and perhaps DEPENDS <target>..., and was "
      "given ${given}")
  endif()
  _drv2h_check_call(drv2h_add_header ${target} ${image})
  get_target_property(earlier ${target} DRV2H_IMAGE)
  if(earlier)
    message(FATAL_ERROR
      "drv2h_add_header: ${target} already has a header, from ${earlier}. "
      "The header's name, _SYS_BIN.h, is fixed, so a target can include only one; "
      "give each image a target of its own, or use drv2h_add_image.")
  endif()
  get_target_property(target_dir ${target} SOURCE_DIR)
  if(EXISTS ${target_dir}/_SYS_BIN.h)
    message(WARNING
      "drv2h_add_header: ${target_dir}/_SYS_BIN.h stands beside the sources "
      "of ${target}; #include \"_SYS_BIN.h\" finds it before the generated header. "
      "Remove it.")
  endif()
  _drv2h_language(language ${target})
  _drv2h_check_compiler(drv2h_add_header ${image} ${language} "${image_size}")
  _drv2h_find_tool(drv2h_add_header)

  # drv2h's own header one level down; the target includes one of this
  # function's making, which includes it with the warning for literals
  # longer than ISO C's 4095 characters turned off around it, so that a
  # target under -Wpedantic -Werror takes an image of any length.
  set(base ${CMAKE_CURRENT_BINARY_DIR}/drv2h/${target})
  _drv2h_image_label(label "${image}")
  _drv2h_image_dir(dir ${base} "${image}" drv2h)
  _drv2h_convert(${dir}/drv2h ${image_path} "Generating _SYS_BIN.h for ${target} from ${label}")
  string(CONFIGURE
"/* Generated by drv2h_add_header: the header that drv2h writes for
   @label@, in drv2h/ beside this file, its one literal exempt from the
   warning for literals longer than ISO C's 4095 characters. */
#if defined(__GNUC__) || defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored \"-Woverlength-strings\"
#endif
#include \"drv2h/_SYS_BIN.h\"
#if defined(__GNUC__) || defined(__clang__)
#pragma GCC diagnostic pop
#endif
" wrapper @ONLY)
  file(GENERATE OUTPUT ${dir}/_SYS_BIN.h CONTENT "${wrapper}")
  set(library drv2h_header.${target})
  add_library(${library} INTERFACE ${dir}/drv2h/_SYS_BIN.h ${dir}/_SYS_BIN.h)
  target_include_directories(${library} INTERFACE ${dir})
  _drv2h_order_after(${library} ${arg_DEPENDS})
  _drv2h_attach(${target} ${library})
  set_target_properties(${target} PROPERTIES DRV2H_IMAGE ${image_path})
endfunction()

function(drv2h_add_image target image)
  _drv2h_take_constants()
  cmake_parse_arguments(PARSE_ARGV 2 arg "CONST;PUBLIC" "NAME;ALIGN;SECTION" "DEPENDS")
  # A keyword with no value, or an empty one, would otherwise be taken as
  # not given at all: an ALIGN or SECTION then places nothing.
  foreach(keyword NAME ALIGN SECTION DEPENDS)
    if(keyword IN_LIST arg_KEYWORDS_MISSING_VALUES OR
       (keyword IN_LIST ARGN AND "${arg_${keyword}}" STREQUAL ""))
      _drv2h_arguments_given(given ${ARGV})
      message(FATAL_ERROR
        "drv2h_add_image: the keyword ${keyword} is given no value; the call was given ${given}")
    endif()
  endforeach()
  if(arg_UNPARSED_ARGUMENTS OR NOT DEFINED arg_NAME)
    _drv2h_arguments_given(given ${ARGV})
    message(FATAL_ERROR
      "drv2h_add_image: takes a target, an image, NAME <name> and perhaps CONST, "
      "PUBLIC, ALIGN <n>, SECTION <name> and DEPENDS <target>..., and was given ${given}")
  endif()
  set(name ${arg_NAME})
  list(JOIN ARGV " " written)
  set(call "drv2h_add_image(${written}) in ${CMAKE_CURRENT_LIST_FILE}")
  _drv2h_name_problem(problem "${name}")
  if(problem)
    message(FATAL_ERROR
      "drv2h_add_image: the NAME \"${name}\" ${problem}, so the image's array cannot "
      "take it; this call is ${call}")
  endif()
  _drv2h_check_call(drv2h_add_image ${target} ${image})
  _drv2h_shadowed_header(shadowed ${target} ${name})
  if(shadowed)
    message(FATAL_ERROR
      "drv2h_add_image: the NAME \"${name}\" would give the image the header ${name}.h, "
      "which would hide ${shadowed} from the sources of ${target}; this call is ${call}")
  endif()
  _drv2h_queue_compile_check(${name} ${target})
  _drv2h_language(language ${target})
  _drv2h_placement(placement "${arg_ALIGN}" "${arg_SECTION}" "${arg_CONST}" ${language}
                   ${target})
  _drv2h_check_compiler(drv2h_add_image ${image} ${language} "${image_size}")
  _drv2h_find_tool(drv2h_add_image)

  # Each image in a directory of its own, where the generated source finds
  # its _SYS_BIN.h before any other; the declarations in one directory for
  # the target's images of this calling directory.
  set(base ${CMAKE_CURRENT_BINARY_DIR}/drv2h/${target})
  set(dir ${base}/images/${name})
  set(include_dir ${base}/include)
  _drv2h_image_label(label "${image}")
  _drv2h_image_dir(header_dir ${dir} "${image}")
  _drv2h_convert(${header_dir} ${image_path}
                 "Generating the image ${name} for ${target} from ${label}")

  set(qualifier "")
  if(arg_CONST)
    set(qualifier "const ")
  endif()
  _drv2h_macro_guard(guard ${name} "the image ${label}" "${call}")
  file(CONFIGURE OUTPUT ${include_dir}/${name}.h @ONLY CONTENT
"/* Generated by drv2h_add_image from @label@. */
@guard@

#ifndef DRV2H_IMAGE_@name@_H
#define DRV2H_IMAGE_@name@_H

#include <stddef.h>

#ifdef __cplusplus
extern \"C\" {
#endif

/* The image's bytes, then the terminating zero of the literal they
   come from. */
extern @qualifier@unsigned char @name@[];
/* The image's length in bytes. */
extern const size_t @name@_size;

#ifdef __cplusplus
}
#endif

#endif
#endif
")
  if(arg_CONST OR placement)
    # The header's "unsigned char gcbSYSData[] = ..." becomes a function
    # declaration that nothing uses, then the definition of the array as it
    # is to be: placed, const, or both.
    set(array_name "@name@_drv2h_unused(void); ")
    if(placement)
      string(APPEND array_name "DRV2H_PLACEMENT ")
    endif()
    string(APPEND array_name "@qualifier@unsigned char @name@")
  else()
    set(array_name "@name@")
  endif()
  string(CONFIGURE "${array_name}" array_name @ONLY)
  if(language STREQUAL "C")
    set(source ${dir}/${name}.c)
  else()
    set(source ${dir}/${name}.cpp)
  endif()
  file(CONFIGURE OUTPUT ${source} @ONLY CONTENT
"/* Generated by drv2h_add_image: the definitions of @name@.h, from the
   header that drv2h writes for @label@. */
@guard@

#include \"@name@.h\"
@placement@
#define gcbSYSData @array_name@
#include \"_SYS_BIN.h\"

const size_t @name@_size = SYSDATALEN;
#endif
")
  # ISO C asks compilers to take string literals of only 4095 characters;
  # the image's is as long as the image needs, which is this source's whole
  # point, whatever the project's warnings.
  set_source_files_properties(${source} PROPERTIES COMPILE_OPTIONS
    "$<$<${language}_COMPILER_ID:GNU,Clang,AppleClang>:-Wno-overlength-strings>")

  set(library drv2h_image.${target}.${name})
  add_library(${library} OBJECT ${header_dir}/_SYS_BIN.h ${source} ${include_dir}/${name}.h)
  target_include_directories(${library} PRIVATE ${header_dir} PUBLIC ${include_dir})
  # Data only, fit for any kind of target: an executable, a static or a
  # shared library.
  set_target_properties(${library} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  get_target_property(runtime ${target} MSVC_RUNTIME_LIBRARY)
  if(runtime)
    set_target_properties(${library} PROPERTIES MSVC_RUNTIME_LIBRARY "${runtime}")
  endif()
  _drv2h_follow_visibility(${target} ${library} ${language} ${name})
  _drv2h_order_after(${library} ${arg_DEPENDS})
  _drv2h_attach(${target} ${library})
  if(arg_PUBLIC)
    # The target's users include the image's header too, and reach its
    # array through the target; only within this build, since the
    # directory is of its tree.
    set_property(TARGET ${target} APPEND PROPERTY INTERFACE_INCLUDE_DIRECTORIES
      "$<BUILD_INTERFACE:${include_dir}>")
  endif()
  set_property(GLOBAL APPEND PROPERTY DRV2H_IMAGE_NAMES ${name})
  set_property(GLOBAL PROPERTY DRV2H_IMAGE_CALL_${name} "${call}")
endfunction()

# The constants above are variables of the directory that includes this
# file; a project that adds drv2h with add_subdirectory calls the
# functions from other directories, so each function that users call (and
# the deferred check) first takes them from these global properties.
set(_drv2h_constants _DRV2H_OLD_MSVC_LIMIT _DRV2H_OLD_MSVC_LIFTED _DRV2H_MODULE_FILE
    _DRV2H_KEYWORDS _DRV2H_C_HEADERS _DRV2H_CXX_HEADERS _DRV2H_MSVC_MOST_ALIGN
    _DRV2H_MSVC_SECTION_LENGTH)
set_property(GLOBAL PROPERTY DRV2H_CONSTANTS ${_drv2h_constants})
foreach(_drv2h_constant IN LISTS _drv2h_constants)
  set_property(GLOBAL PROPERTY DRV2H${_drv2h_constant} "${${_drv2h_constant}}")
endforeach()
macro(_drv2h_take_constants)
  get_property(_drv2h_constants GLOBAL PROPERTY DRV2H_CONSTANTS)
  foreach(_drv2h_constant IN LISTS _drv2h_constants)
    get_property(${_drv2h_constant} GLOBAL PROPERTY DRV2H${_drv2h_constant})
  endforeach()
endmacro()

# Run by the build as a script, before drv2h makes a header: stops the
# build, with the message the configure gives, where the image copied to
# drv.sys is one that the compiler rejects.
if(CMAKE_SCRIPT_MODE_FILE AND DEFINED DRV2H_CHECK_PATH)
  file(SIZE ${DRV2H_CHECK_PATH} size)
  _drv2h_old_msvc_problem(problem "${DRV2H_CHECK_COMPILER_ID}" "${DRV2H_CHECK_COMPILER_VERSION}"
                          ${size})
  if(problem)
    message(FATAL_ERROR "${DRV2H_CHECK_CALLER}: ${DRV2H_CHECK_IMAGE}: ${problem}")
  endif()
endif()
