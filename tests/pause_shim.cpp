// Preloaded into the program (LD_PRELOAD) to give a test a moment inside
// one of the program's calls:
//
//   DRV2H_TEST_START     the program waits, before main, until this file
//                        exists
//   DRV2H_TEST_PAUSE_AT  where to pause: "taken" (an exclusive create that
//                        finds its name taken, after the call: the default),
//                        "created" (an exclusive create that succeeds, after
//                        the call), "rename" (before the rename) or "unlink"
//                        (before the removal of a temporary header)
//   DRV2H_TEST_PAUSED    created when the pause begins, which lasts
//                        DRV2H_TEST_PAUSE_MS (1000)
//
// Interruptions that the program holds back during the pause stay
// pending; those it does not hold back are handled during it.

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

using OpenFunction = int (*)(const char *, int, ...);
using RenameFunction = int (*)(const char *, const char *);
using UnlinkFunction = int (*)(const char *);

// Sleeps the whole time, whatever interrupts the sleep.
void pause_ms(long ms)
{
	timespec left{ms / 1000, (ms % 1000) * 1000000};
	while (nanosleep(&left, &left) != 0 && errno == EINTR) {
	}
}

bool pauses_at(const char *moment)
{
	const char *at = std::getenv("DRV2H_TEST_PAUSE_AT");
	return std::strcmp(at != nullptr ? at : "taken", moment) == 0;
}

// Marks the pause's beginning, then pauses; errno as it was.
void pause_here()
{
	const char *paused = std::getenv("DRV2H_TEST_PAUSED");
	if (paused == nullptr)
		return;
	int saved = errno;
	auto real_open = reinterpret_cast<OpenFunction>(dlsym(RTLD_NEXT, "open"));
	int marker = real_open(paused, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
	if (marker >= 0)
		(void)close(marker);
	const char *ms = std::getenv("DRV2H_TEST_PAUSE_MS");
	pause_ms(ms != nullptr ? std::atol(ms) : 1000);
	errno = saved;
}

int pausing_open(const char *symbol, const char *path, int flags, mode_t mode)
{
	auto real_open = reinterpret_cast<OpenFunction>(dlsym(RTLD_NEXT, symbol));
	int fd = real_open(path, flags, mode);
	if ((flags & O_EXCL) != 0 &&
	    ((fd < 0 && errno == EEXIST && pauses_at("taken")) || (fd >= 0 && pauses_at("created"))))
		pause_here();
	return fd;
}

mode_t mode_argument(int flags, va_list args)
{
	return (flags & O_CREAT) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

bool is_temp_header(const char *path)
{
	std::size_t length = std::strlen(path);
	return std::strncmp(path, "_SYS_BIN.h.", 11) == 0 && length > 4 &&
	       std::strcmp(path + length - 4, ".tmp") == 0;
}

__attribute__((constructor)) void wait_for_start()
{
	const char *start = std::getenv("DRV2H_TEST_START");
	for (int waited_ms = 0; start != nullptr && waited_ms < 20000; waited_ms++) {
		if (access(start, F_OK) == 0)
			return;
		pause_ms(1);
	}
}

} // namespace

extern "C" int open(const char *path, int flags, ...)
{
	va_list args;
	va_start(args, flags);
	mode_t mode = mode_argument(flags, args);
	va_end(args);
	return pausing_open("open", path, flags, mode);
}

extern "C" int open64(const char *path, int flags, ...)
{
	va_list args;
	va_start(args, flags);
	mode_t mode = mode_argument(flags, args);
	va_end(args);
	return pausing_open("open64", path, flags, mode);
}

extern "C" int rename(const char *from, const char *to)
{
	if (pauses_at("rename"))
		pause_here();
	return reinterpret_cast<RenameFunction>(dlsym(RTLD_NEXT, "rename"))(from, to);
}

extern "C" int unlink(const char *path)
{
	if (pauses_at("unlink") && is_temp_header(path))
		pause_here();
	return reinterpret_cast<UnlinkFunction>(dlsym(RTLD_NEXT, "unlink"))(path);
}
