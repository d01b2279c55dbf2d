// Preloaded into the program (LD_PRELOAD) to make one of its calls fail as
// no file system here makes it fail, DRV2H_TEST_FAIL naming which:
//
//   fdopen   a stream for writing cannot be made (ENOMEM)
//   fsync    the flush of a file to the disk fails (EIO)
//   fclose   the close of a stream for writing fails (EIO), the stream
//            closed all the same, as a close that reports a late write
//            error leaves it
//   lease    the image is under a lease that is never broken: every
//            non-blocking open of drv.sys refuses (EWOULDBLOCK), and the
//            monotonic clock runs ten seconds further at each reading
//            (DRV2H_TEST_LEASE_CLOCK_STEP_S seconds, where that is set), so
//            that the run's wait for the break ends in moments; where
//            DRV2H_TEST_FAULT_LOG names a file, the run's end writes there
//            "refused N paused M": the opens refused, and the pauses
//            (nanosleep) made; where DRV2H_TEST_LEASE_BREAK_TIME is set,
//            /proc/sys/fs/lease-break-time reads as its value, or cannot
//            be opened (ENOENT) where it is "none"; a run still trying
//            after 100 refusals (1000 s on its clock, past any wait the
//            system can ask for) is ended with status 124, as the pause
//            shim ends one past its deadline, instead of running on
//   directory_open  the current directory cannot be opened for its flush
//            (EMFILE: no descriptor left)
//   directory_fsync  the flush of a directory fails (EIO)
//   random   the system gives no random bytes: getrandom fails (ENOSYS)
//            and /dev/urandom cannot be opened (ENOENT)
//   getrandom  getrandom fails (ENOSYS), as on a kernel before 3.17;
//            /dev/urandom is there
//   whole_seconds  every fstat gives whole seconds of the file's times, as
//            a file system of whole seconds keeps them, or as a kernel that
//            stamps files from its coarse clock (Linux before 6.13) leaves
//            them within one tick: a write within the second moves none
//   fstat    an fstat of the image fails (EIO), and leaves in its struct
//            what an earlier one could have: the image's own, true; which
//            fail DRV2H_TEST_FSTAT_FAILS says, as strace's when= does ("1"
//            the first only, "2+" the second and every later one)
//
// Apart from those, DRV2H_TEST_SAME_RANDOM=N has the first N draws of a
// temporary name's sixteen bytes give the same bytes (zeros), so that the
// first N temporary names a run draws are all one name, which a case can
// plant beforehand; DRV2H_TEST_COUNTING_RANDOM=1 has every such draw give
// the next bytes of the count 0, 1, 2, ... (mod 256), so that the names a
// run draws are known, and together use every character a name may hold.
// Draws of other sizes (the digest's start) are the system's.

#include "shim_open.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

bool failing(const char *call)
{
	const char *fail = std::getenv("DRV2H_TEST_FAIL");
	return fail != nullptr && std::strcmp(fail, call) == 0;
}

long lease_refusals = 0;
long pauses = 0;

__attribute__((destructor)) void write_lease_log();

// Every non-blocking open of the image, refused as a lease refuses it.
bool refused_as_leased(const char *path, int flags)
{
	const long refusals_past_any_wait = 100;
	const int deadline_passed_status = 124;
	bool refused =
		failing("lease") && (flags & O_NONBLOCK) != 0 && std::strcmp(path, "drv.sys") == 0;
	lease_refusals += refused;
	if (lease_refusals > refusals_past_any_wait) {
		static const char said[] = "fault shim: the lease was still waited for after 100 refusals\n";
		// Nothing more can be said where that fails; a cast would not
		// quiet the warning that _FORTIFY_SOURCE gives write.
		if (write(STDERR_FILENO, said, sizeof said - 1) < 0)
			_exit(deadline_passed_status);
		write_lease_log();
		_exit(deadline_passed_status);
	}
	return refused;
}

void write_lease_log()
{
	const char *log = std::getenv("DRV2H_TEST_FAULT_LOG");
	if (log == nullptr || !failing("lease"))
		return;
	if (std::FILE *out = std::fopen(log, "w")) {
		(void)std::fprintf(out, "refused %ld paused %ld\n", lease_refusals, pauses);
		(void)std::fclose(out);
	}
}

int open_or_refuse(const char *symbol, const char *path, int flags, mode_t mode)
{
	if (refused_as_leased(path, flags)) {
		errno = EWOULDBLOCK;
		return -1;
	}
	const char *break_time = std::getenv("DRV2H_TEST_LEASE_BREAK_TIME");
	if (break_time != nullptr && std::strcmp(path, "/proc/sys/fs/lease-break-time") == 0) {
		if (std::strcmp(break_time, "none") == 0) {
			errno = ENOENT;
			return -1;
		}
		int fd = memfd_create("lease-break-time", MFD_CLOEXEC);
		const size_t length = std::strlen(break_time);
		if (fd >= 0 && (write(fd, break_time, length) != static_cast<ssize_t>(length) ||
		                lseek(fd, 0, SEEK_SET) != 0)) {
			(void)close(fd);
			fd = -1;
		}
		return fd;
	}
	if (failing("directory_open") && (flags & O_DIRECTORY) != 0 && std::strcmp(path, ".") == 0) {
		errno = EMFILE;
		return -1;
	}
	if (failing("random") && std::strcmp(path, "/dev/urandom") == 0) {
		errno = ENOENT;
		return -1;
	}
	using Function = int (*)(const char *, int, ...);
	return reinterpret_cast<Function>(dlsym(RTLD_NEXT, symbol))(path, flags, mode);
}

bool is_for_writing(int fd)
{
	int flags = fcntl(fd, F_GETFL);
	return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
}

int real_fstat(int fd, struct stat *st)
{
	using Function = int (*)(int, struct stat *);
	return reinterpret_cast<Function>(dlsym(RTLD_NEXT, "fstat"))(fd, st);
}

bool is_regular_file(int fd)
{
	struct stat st;
	return real_fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory(int fd)
{
	struct stat st;
	return real_fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

long image_examinations = 0;

// Whether this examination of the image fails, its struct filled all the
// same.  `Stat` is struct stat or struct stat64, as the program asks.
template <typename Stat>
bool fails_stale(const char *symbol, int fd, Stat *st)
{
	using Function = int (*)(int, Stat *);
	auto next = reinterpret_cast<Function>(dlsym(RTLD_NEXT, symbol));
	struct stat image;
	if (!failing("fstat") || stat("drv.sys", &image) != 0 || next(fd, st) != 0 ||
	    st->st_dev != image.st_dev || st->st_ino != image.st_ino)
		return false;
	const char *fails = std::getenv("DRV2H_TEST_FSTAT_FAILS");
	char *end = nullptr;
	const long from = fails != nullptr ? std::strtol(fails, &end, 10) : 1;
	const bool onward = end != nullptr && *end == '+';
	image_examinations++;
	return image_examinations == from || (onward && image_examinations > from);
}

template <typename Stat>
int fstat_or_fail(const char *symbol, int fd, Stat *st)
{
	if (fails_stale(symbol, fd, st)) {
		errno = EIO;
		return -1;
	}
	using Function = int (*)(int, Stat *);
	const int result = reinterpret_cast<Function>(dlsym(RTLD_NEXT, symbol))(fd, st);
	if (result == 0 && failing("whole_seconds")) {
		st->st_atim.tv_nsec = 0;
		st->st_mtim.tv_nsec = 0;
		st->st_ctim.tv_nsec = 0;
	}
	return result;
}

} // namespace

extern "C" int fstat(int fd, struct stat *st)
{
	return fstat_or_fail("fstat", fd, st);
}

extern "C" int fstat64(int fd, struct stat64 *st)
{
	return fstat_or_fail("fstat64", fd, st);
}

extern "C" std::FILE *fdopen(int fd, const char *mode)
{
	if (failing("fdopen") && std::strchr(mode, 'w') != nullptr) {
		errno = ENOMEM;
		return nullptr;
	}
	using Function = std::FILE *(*)(int, const char *);
	return reinterpret_cast<Function>(dlsym(RTLD_NEXT, "fdopen"))(fd, mode);
}

extern "C" int fsync(int fd)
{
	if ((failing("fsync") && is_regular_file(fd)) ||
	    (failing("directory_fsync") && is_directory(fd))) {
		errno = EIO;
		return -1;
	}
	using Function = int (*)(int);
	return reinterpret_cast<Function>(dlsym(RTLD_NEXT, "fsync"))(fd);
}

extern "C" int fclose(std::FILE *stream)
{
	bool fails = failing("fclose") && is_for_writing(fileno(stream)) &&
	             is_regular_file(fileno(stream));
	using Function = int (*)(std::FILE *);
	int closed = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "fclose"))(stream);
	if (!fails)
		return closed;
	errno = EIO;
	return EOF;
}

DRV2H_SHIM_OPENS(open_or_refuse)

extern "C" int clock_gettime(clockid_t clock, timespec *now)
{
	static time_t skipped_s = 0;
	using Function = int (*)(clockid_t, timespec *);
	int result = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "clock_gettime"))(clock, now);
	if (result == 0 && clock == CLOCK_MONOTONIC && failing("lease")) {
		const char *step = std::getenv("DRV2H_TEST_LEASE_CLOCK_STEP_S");
		const time_t skip_s = step != nullptr ? std::atol(step) : 10;
		skipped_s += skip_s;
		now->tv_sec += skipped_s;
	}
	return result;
}

extern "C" ssize_t getrandom(void *buffer, size_t size, unsigned int flags)
{
	static long same_calls_left = [] {
		const char *same = std::getenv("DRV2H_TEST_SAME_RANDOM");
		return same != nullptr ? std::atol(same) : 0L;
	}();
	if (failing("random") || failing("getrandom")) {
		errno = ENOSYS;
		return -1;
	}
	const size_t name_draw_bytes = 16;
	const bool name_draw = size == name_draw_bytes;
	if (name_draw && same_calls_left > 0) {
		same_calls_left--;
		std::memset(buffer, 0, size);
		return static_cast<ssize_t>(size);
	}
	static unsigned char count = 0;
	if (name_draw && std::getenv("DRV2H_TEST_COUNTING_RANDOM") != nullptr) {
		auto *bytes = static_cast<unsigned char *>(buffer);
		for (size_t i = 0; i < size; i++)
			bytes[i] = count++;
		return static_cast<ssize_t>(size);
	}
	using Function = ssize_t (*)(void *, size_t, unsigned int);
	return reinterpret_cast<Function>(dlsym(RTLD_NEXT, "getrandom"))(buffer, size, flags);
}

extern "C" int nanosleep(const timespec *duration, timespec *left)
{
	pauses++;
	using Function = int (*)(const timespec *, timespec *);
	return reinterpret_cast<Function>(dlsym(RTLD_NEXT, "nanosleep"))(duration, left);
}
