// Preloaded into the program (LD_PRELOAD) to hold it at a moment of its
// run, by handshakes through files that the test and the program make:
//
//   DRV2H_TEST_WAITING   created before main, once the program is waiting
//                        for DRV2H_TEST_START
//   DRV2H_TEST_START     the program waits, before main, until this file
//                        exists
//   DRV2H_TEST_PAUSE_AT  where to pause: "taken" (an exclusive create that
//                        finds its name taken, after the call: the default),
//                        "created" (an exclusive create that succeeds, after
//                        the call), "rename" (before the rename), "renamed"
//                        (after it), "unlink" (before the removal of a
//                        temporary header), "unlinked" (after it),
//                        "write_back" (before the first write-back of the
//                        header, with no interruption held), "old_header"
//                        (before the removal of the old header),
//                        "header_removal" (before a removal of _SYS_BIN.h
//                        once the run has renamed its header onto it),
//                        "second_reading" (before the second block of the
//                        image's second reading, after its fseek), "flush" (before the first flush of a
//                        regular file to the disk: the temporary
//                        header's) or "nowhere"
//   DRV2H_TEST_PAUSED    created when the pause begins
//   DRV2H_TEST_RESUME    the pause lasts until this file exists
//
// Every wait has a deadline, DRV2H_TEST_DEADLINE_MS (60000) read from the
// clock; past it the program says so on standard error and ends with
// status 124, so that a handshake that never comes fails the test loudly.
// Interruptions that the program holds back during the pause stay
// pending; those it does not hold back are handled during it.

#include "shim_open.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

using OpenFunction = int (*)(const char *, int, ...);
using RenameFunction = int (*)(const char *, const char *);
using UnlinkFunction = int (*)(const char *);
using SyncRangeFunction = int (*)(int, off_t, off_t, unsigned int);

const int deadline_passed_status = 124;
const long default_deadline_ms = 60000;
const long poll_interval_ns = 200000;

long monotonic_ms()
{
	timespec now{};
	(void)clock_gettime(CLOCK_MONOTONIC, &now);
	return now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

bool pauses_at(const char *moment)
{
	const char *at = std::getenv("DRV2H_TEST_PAUSE_AT");
	return std::strcmp(at != nullptr ? at : "taken", moment) == 0;
}

// Creates the mark named by that variable, if it is set; errno as it was.
// It is made under another name and renamed, so that it appears with no
// descriptor of the program's open on it.
void mark(const char *variable)
{
	const char *name = std::getenv(variable);
	if (name == nullptr)
		return;
	int saved = errno;
	char part[4096];
	if (std::snprintf(part, sizeof part, "%s.part", name) < static_cast<int>(sizeof part)) {
		auto real_open = reinterpret_cast<OpenFunction>(dlsym(RTLD_NEXT, "open"));
		auto real_rename = reinterpret_cast<RenameFunction>(dlsym(RTLD_NEXT, "rename"));
		int marker = real_open(part, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
		if (marker >= 0) {
			(void)close(marker);
			(void)real_rename(part, name);
		}
	}
	errno = saved;
}

// Waits until the file named by that variable exists; past the deadline
// the run ends, saying which handshake never came.
void wait_for(const char *variable)
{
	const char *name = std::getenv(variable);
	if (name == nullptr)
		return;
	int saved = errno;
	const char *limit = std::getenv("DRV2H_TEST_DEADLINE_MS");
	const long deadline = monotonic_ms() + (limit != nullptr ? std::atol(limit) : default_deadline_ms);
	while (access(name, F_OK) != 0) {
		if (monotonic_ms() > deadline) {
			(void)std::fprintf(stderr, "pause shim: %s never came\n", variable);
			_exit(deadline_passed_status);
		}
		timespec step{0, poll_interval_ns};
		(void)nanosleep(&step, nullptr);
	}
	errno = saved;
}

void pause_here()
{
	if (std::getenv("DRV2H_TEST_PAUSED") == nullptr)
		return;
	mark("DRV2H_TEST_PAUSED");
	wait_for("DRV2H_TEST_RESUME");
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

bool is_temp_header(const char *path)
{
	std::size_t length = std::strlen(path);
	return std::strncmp(path, "_SYS_BIN.h.", 11) == 0 && length > 4 &&
	       std::strcmp(path + length - 4, ".tmp") == 0;
}

__attribute__((constructor)) void wait_for_start()
{
	if (std::getenv("DRV2H_TEST_START") == nullptr)
		return;
	mark("DRV2H_TEST_WAITING");
	wait_for("DRV2H_TEST_START");
}

} // namespace

DRV2H_SHIM_OPENS(pausing_open)

static bool renamed_onto_header = false;

extern "C" int rename(const char *from, const char *to)
{
	if (pauses_at("rename"))
		pause_here();
	int renamed = reinterpret_cast<RenameFunction>(dlsym(RTLD_NEXT, "rename"))(from, to);
	if (renamed == 0 && std::strcmp(to, "_SYS_BIN.h") == 0)
		renamed_onto_header = true;
	if (pauses_at("renamed"))
		pause_here();
	return renamed;
}

extern "C" int unlink(const char *path)
{
	if ((pauses_at("unlink") && is_temp_header(path)) ||
	    (pauses_at("old_header") && std::strcmp(path, "_SYS_BIN.h") == 0) ||
	    (pauses_at("header_removal") && renamed_onto_header &&
	     std::strcmp(path, "_SYS_BIN.h") == 0))
		pause_here();
	int unlinked = reinterpret_cast<UnlinkFunction>(dlsym(RTLD_NEXT, "unlink"))(path);
	if (pauses_at("unlinked") && is_temp_header(path))
		pause_here();
	return unlinked;
}

extern "C" int sync_file_range(int fd, off_t offset, off_t size, unsigned int flags)
{
	static bool paused = false;
	if (pauses_at("write_back") && !paused) {
		paused = true;
		pause_here();
	}
	return reinterpret_cast<SyncRangeFunction>(dlsym(RTLD_NEXT, "sync_file_range"))(fd, offset,
	                                                                               size, flags);
}

extern "C" int fsync(int fd)
{
	static bool paused = false;
	struct stat st;
	if (pauses_at("flush") && !paused && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
		paused = true;
		pause_here();
	}
	return reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"))(fd);
}

// The second reading of the image starts with the program's only fseek.
static bool second_reading = false;

extern "C" int fseek(std::FILE *stream, long offset, int whence)
{
	if (pauses_at("second_reading"))
		second_reading = true;
	using Function = int (*)(std::FILE *, long, int);
	return reinterpret_cast<Function>(dlsym(RTLD_NEXT, "fseek"))(stream, offset, whence);
}

extern "C" size_t fread(void *buffer, size_t size, size_t count, std::FILE *stream)
{
	static int blocks = 0;
	if (second_reading && ++blocks == 2)
		pause_here();
	using Function = size_t (*)(void *, size_t, size_t, std::FILE *);
	return reinterpret_cast<Function>(dlsym(RTLD_NEXT, "fread"))(buffer, size, count, stream);
}
