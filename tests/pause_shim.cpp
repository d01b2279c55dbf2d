// Preloaded into the program (LD_PRELOAD) to give a test the moment right
// after an exclusive create has found its name taken:
//
//   DRV2H_TEST_START   the program waits, before main, until this file exists
//   DRV2H_TEST_PAUSED  created when an exclusive create fails with EEXIST;
//                      the open then returns only after DRV2H_TEST_PAUSE_MS
//
// Interruptions that the program holds back during the pause stay
// pending; those it does not hold back are handled during it.

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <ctime>

namespace {

using OpenFunction = int (*)(const char *, int, ...);

// Sleeps the whole time, whatever interrupts the sleep.
void pause_ms(long ms)
{
	timespec left{ms / 1000, (ms % 1000) * 1000000};
	while (nanosleep(&left, &left) != 0 && errno == EINTR) {
	}
}

int pausing_open(const char *symbol, const char *path, int flags, mode_t mode)
{
	auto real_open = reinterpret_cast<OpenFunction>(dlsym(RTLD_NEXT, symbol));
	int fd = real_open(path, flags, mode);
	const char *paused = std::getenv("DRV2H_TEST_PAUSED");
	if (fd < 0 && errno == EEXIST && (flags & O_EXCL) != 0 && paused != nullptr) {
		int saved = errno;
		int marker = real_open(paused, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
		if (marker >= 0)
			(void)close(marker);
		const char *ms = std::getenv("DRV2H_TEST_PAUSE_MS");
		pause_ms(ms != nullptr ? std::atol(ms) : 1000);
		errno = saved;
	}
	return fd;
}

mode_t mode_argument(int flags, va_list args)
{
	return (flags & O_CREAT) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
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
