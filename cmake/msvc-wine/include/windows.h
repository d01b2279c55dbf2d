// Wine's <windows.h> for clang-cl aimed at 32-bit x86.  There Wine's
// <winnt.h> defines the 64-bit and pointer _Interlocked* functions inline,
// under names that clang-cl already has as builtins; they are renamed
// here, and the macros Wine defines over them still reach them.
#pragma once
#if defined(__clang__) && defined(_M_IX86)
#define _InterlockedAnd64 drv2h_wine_InterlockedAnd64
#define _InterlockedCompareExchangePointer drv2h_wine_InterlockedCompareExchangePointer
#define _InterlockedExchangeAdd64 drv2h_wine_InterlockedExchangeAdd64
#define _InterlockedExchangePointer drv2h_wine_InterlockedExchangePointer
#define _InterlockedIncrement64 drv2h_wine_InterlockedIncrement64
#define _InterlockedDecrement64 drv2h_wine_InterlockedDecrement64
#define _InterlockedOr64 drv2h_wine_InterlockedOr64
#define _InterlockedXor64 drv2h_wine_InterlockedXor64
#endif
#include_next <windows.h>
