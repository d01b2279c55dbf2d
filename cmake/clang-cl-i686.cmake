# Cross-build for 32-bit Windows with clang-cl and lld-link: MSVC's command
# line, ABI and predefined macros, so CMake treats the compiler as MSVC.
# The SDK is Wine's (Windows and C runtime headers, PE import libraries),
# unpacked beforehand by cmake/fetch-wine-sdk.sh into build-sdk/ beside the
# build trees; cmake/msvc-wine/include adds the few C++ headers and fixes that
# clang-cl needs over it.  Wine has no static C runtime, so the program
# links Wine's ucrtbase.dll and the start-up code of its winecrt0.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(DRV2H_LLVM_SUFFIX -14)
set(CMAKE_C_COMPILER clang-cl${DRV2H_LLVM_SUFFIX})
set(CMAKE_CXX_COMPILER clang-cl${DRV2H_LLVM_SUFFIX})
set(CMAKE_LINKER lld-link${DRV2H_LLVM_SUFFIX})
set(CMAKE_AR llvm-lib${DRV2H_LLVM_SUFFIX})
set(CMAKE_RC_COMPILER llvm-rc${DRV2H_LLVM_SUFFIX})
set(CMAKE_MT llvm-mt${DRV2H_LLVM_SUFFIX})
set(CMAKE_C_COMPILER_TARGET i686-pc-windows-msvc)
set(CMAKE_CXX_COMPILER_TARGET i686-pc-windows-msvc)

get_filename_component(drv2h_root ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
set(sdk ${drv2h_root}/build-sdk/libwine-dev-i386)
# Fetched beforehand, never while configuring: tests/all.sh does it.
if(NOT EXISTS ${sdk}/complete)
  message(FATAL_ERROR
    "clang-cl-i686.cmake: Wine's SDK is not in ${sdk}; fetch it first with\n"
    "  sh cmake/fetch-wine-sdk.sh build-sdk/libwine-dev-i386\n"
    "in drv2h's source directory (as root, after dpkg --add-architecture i386 && "
    "apt-get update)")
endif()
set(sdk_include ${sdk}/usr/include/wine/wine)

# -D_UCRT: Wine's headers then declare ucrtbase's functions.  /GS-: the
# stack cookie's support lives in MSVC's static runtime, which Wine lacks.
set(flags "/GS- -D_UCRT /imsvc${CMAKE_CURRENT_LIST_DIR}/msvc-wine/include \
/imsvc${sdk_include}/msvcrt /imsvc${sdk_include}/windows")
# DRV2H_MSVC_ARCH=SSE2 gives /arch:SSE2; the default i686 target has no
# SSE2 at compile time.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DRV2H_MSVC_ARCH)
if(DRV2H_MSVC_ARCH)
  string(APPEND flags " /arch:${DRV2H_MSVC_ARCH}")
endif()
set(CMAKE_C_FLAGS_INIT "${flags}")
set(CMAKE_CXX_FLAGS_INIT "${flags}")
# Wine's import libraries carry no SafeSEH tables.  The C runtime goes
# with the flags, which every link of CMake's own checks takes too.
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "/nodefaultlib /safeseh:no /entry:mainCRTStartup /libpath:${sdk}/lib winecrt0.lib ucrtbase.lib")
# A DLL or a module starts at winecrt0's DllMainCRTStartup (lld-link's
# default entry for one is the static runtime's _DllMainCRTStartup), which
# calls the library's DllMain or winecrt0's.
set(dll_link_flags
    "/nodefaultlib /safeseh:no /entry:DllMainCRTStartup /libpath:${sdk}/lib winecrt0.lib ucrtbase.lib")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${dll_link_flags}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${dll_link_flags}")
set(CMAKE_MSVC_RUNTIME_LIBRARY MultiThreadedDLL)

set(CMAKE_FIND_ROOT_PATH ${sdk})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Packages may be tools of the build machine, such as an installed drv2h.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
