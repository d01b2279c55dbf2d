#ifndef DRV2H_SHIM_OPEN_H
#define DRV2H_SHIM_OPEN_H

// The open and open64 of a shim preloaded into the program (tests/*_shim.cpp),
// both handed to one function of the shim's own,
//   int HANDLER(const char *symbol, const char *path, int flags, mode_t mode)
// which calls the next definition of `symbol` itself.  The mode is read from
// the arguments only where O_CREAT passes one.

#include <fcntl.h>
#include <sys/types.h>

#include <cstdarg>

#define DRV2H_SHIM_OPEN(symbol, handler)                                                      \
	extern "C" int symbol(const char *path, int flags, ...)                                  \
	{                                                                                         \
		va_list args;                                                                         \
		va_start(args, flags);                                                                \
		mode_t mode = (flags & O_CREAT) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0; \
		va_end(args);                                                                         \
		return handler(#symbol, path, flags, mode);                                           \
	}

#define DRV2H_SHIM_OPENS(handler)      \
	DRV2H_SHIM_OPEN(open, handler)     \
	DRV2H_SHIM_OPEN(open64, handler)

#endif
