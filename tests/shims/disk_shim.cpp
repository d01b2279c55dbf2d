// Preloaded into the program (LD_PRELOAD) to put its temporary header on a
// simulated disk, in a time of the shim's own, so that how far the run lets
// its write-back run ahead of the disk can be told exactly, on any machine:
//
//   DRV2H_TEST_DISK      "RATE CACHE": the disk writes back RATE bytes a
//                        second, in the order they were handed to it,
//                        after taking the first CACHE bytes at once (a
//                        throttled disk behind a cache)
//   DRV2H_TEST_DISK_LOG  written at the end of the run: "waits N" (the
//                        write-backs waited for), "in_flight N" (the most
//                        bytes handed to the disk and not yet written
//                        back, seen as each block's write-back began) and
//                        "settled_in_flight N" (the same, once what the
//                        cache took could have drained at RATE, and a
//                        second more, have passed) and
//                        "settled_after_wait N" (the least bytes in flight
//                        as a wait returned, in that settled time; -1
//                        where the run did not wait then) and
//                        "cachestats N" (the questions cachestat was asked)
//
// The monotonic clock is the shim's: it starts at a second, and moves on
// only as the program forms its text (text_rate bytes a second, a fast
// formatter's) and as it waits for the disk.  sync_file_range and
// cachestat on the temporary header answer from the simulated disk and
// leave the real one alone; the flush at the end is the real one.

#include "shim_open.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

const long long text_rate = 400LL * 1000 * 1000;
const long long ns_per_s = 1000000000;
const long cachestat_call = 451;

struct Disk {
	bool on = false;
	long long rate = 0;
	long long cache = 0;
	int fd = -1;
	long long now_ns = ns_per_s;
	long long text_seen = 0;
	long long handed = 0;
	long long written = 0;
	long long waits = 0;
	long long cachestats = 0;
	long long most_in_flight = 0;
	// When the disk has written at its own rate long enough for the run to
	// have timed it, and the most in flight since; 0 until the cache is
	// spent.
	long long settled_ns = 0;
	long long most_settled_in_flight = 0;
	long long least_settled_after_wait = -1;
};

const long long settling_ns = 1000000000;

Disk &disk()
{
	static Disk d = [] {
		Disk made;
		const char *setting = std::getenv("DRV2H_TEST_DISK");
		made.on = setting != nullptr &&
		          std::sscanf(setting, "%lld %lld", &made.rate, &made.cache) == 2 && made.rate > 0;
		return made;
	}();
	return d;
}

bool is_temp_header(const char *path)
{
	std::size_t length = std::strlen(path);
	return std::strncmp(path, "_SYS_BIN.h.", 11) == 0 && length > 4 &&
	       std::strcmp(path + length - 4, ".tmp") == 0;
}

// The disk as it stands at the shim's now, the time the text written since
// the last look took to form counted first.
void catch_up(Disk &d)
{
	struct stat st;
	if (fstat(d.fd, &st) == 0 && st.st_size > d.text_seen) {
		long long formed = st.st_size - d.text_seen;
		d.text_seen = st.st_size;
		long long took = formed * ns_per_s / text_rate;
		// The disk writes on while the text is formed.
		long long could = took * d.rate / ns_per_s;
		long long left = d.handed - d.written;
		d.written += could < left ? could : left;
		d.now_ns += took;
	}
}

// Handed bytes up to `end`; those the cache still takes are written at once.
void hand_over(Disk &d, long long end)
{
	if (end <= d.handed)
		return;
	d.handed = end;
	if (d.written < d.cache)
		d.written = d.handed < d.cache ? d.handed : d.cache;
	// What the cache took at once drains at the disk's rate before the
	// run can have seen that rate alone.
	if (d.settled_ns == 0 && d.handed >= d.cache)
		d.settled_ns = d.now_ns + d.cache * ns_per_s / d.rate + settling_ns;
}

void wait_for(Disk &d, long long end)
{
	d.waits++;
	if (end > d.written) {
		d.now_ns += (end - d.written) * ns_per_s / d.rate;
		d.written = end;
	}
	const long long in_flight = d.handed - d.written;
	if (d.settled_ns != 0 && d.now_ns >= d.settled_ns &&
	    (d.least_settled_after_wait < 0 || in_flight < d.least_settled_after_wait))
		d.least_settled_after_wait = in_flight;
}

__attribute__((destructor)) void write_log()
{
	Disk &d = disk();
	const char *log = std::getenv("DRV2H_TEST_DISK_LOG");
	if (!d.on || log == nullptr)
		return;
	using OpenFunction = int (*)(const char *, int, ...);
	int fd = reinterpret_cast<OpenFunction>(dlsym(RTLD_NEXT, "open"))(
		log, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0)
		return;
	char text[256];
	int size = std::snprintf(text, sizeof text,
	                         "waits %lld\nin_flight %lld\nsettled_in_flight %lld\n"
	                         "settled_after_wait %lld\ncachestats %lld\n",
	                         d.waits, d.most_in_flight, d.most_settled_in_flight,
	                         d.least_settled_after_wait, d.cachestats);
	(void)!write(fd, text, static_cast<std::size_t>(size));
	(void)close(fd);
}

int recording_open(const char *symbol, const char *path, int flags, mode_t mode)
{
	using OpenFunction = int (*)(const char *, int, ...);
	int fd = reinterpret_cast<OpenFunction>(dlsym(RTLD_NEXT, symbol))(path, flags, mode);
	Disk &d = disk();
	if (d.on && fd >= 0 && (flags & O_EXCL) != 0 && is_temp_header(path))
		d.fd = fd;
	return fd;
}

} // namespace

DRV2H_SHIM_OPENS(recording_open)

extern "C" int clock_gettime(clockid_t clock, timespec *now)
{
	Disk &d = disk();
	if (!d.on || clock != CLOCK_MONOTONIC) {
		using Function = int (*)(clockid_t, timespec *);
		return reinterpret_cast<Function>(dlsym(RTLD_NEXT, "clock_gettime"))(clock, now);
	}
	if (d.fd >= 0) {
		catch_up(d);
		long long in_flight = d.handed - d.written;
		if (in_flight > d.most_in_flight)
			d.most_in_flight = in_flight;
		if (d.settled_ns != 0 && d.now_ns >= d.settled_ns && in_flight > d.most_settled_in_flight)
			d.most_settled_in_flight = in_flight;
	}
	now->tv_sec = static_cast<time_t>(d.now_ns / ns_per_s);
	now->tv_nsec = static_cast<long>(d.now_ns % ns_per_s);
	return 0;
}

extern "C" int sync_file_range(int fd, off_t offset, off_t size, unsigned int flags)
{
	Disk &d = disk();
	if (!d.on || fd != d.fd) {
		using Function = int (*)(int, off_t, off_t, unsigned int);
		return reinterpret_cast<Function>(dlsym(RTLD_NEXT, "sync_file_range"))(fd, offset, size,
		                                                                       flags);
	}
	catch_up(d);
	hand_over(d, static_cast<long long>(offset + size));
	if ((flags & SYNC_FILE_RANGE_WAIT_AFTER) != 0)
		wait_for(d, static_cast<long long>(offset + size));
	return 0;
}

extern "C" long syscall(long number, ...)
{
	va_list args;
	va_start(args, number);
	long a[6];
	for (long &word : a)
		word = va_arg(args, long);
	va_end(args);
	Disk &d = disk();
	if (d.on && number == cachestat_call && static_cast<int>(a[0]) == d.fd) {
		struct Range {
			unsigned long long offset, size;
		};
		struct Pages {
			unsigned long long cached, dirty, writeback, evicted, recently_evicted;
		};
		const auto *range = reinterpret_cast<const Range *>(a[1]);
		auto *pages = reinterpret_cast<Pages *>(a[2]);
		d.cachestats++;
		catch_up(d);
		*pages = {};
		const long long end = static_cast<long long>(range->offset + range->size);
		if (end > d.written)
			pages->writeback = 1;
		return 0;
	}
	using Function = long (*)(long, ...);
	return reinterpret_cast<Function>(dlsym(RTLD_NEXT, "syscall"))(number, a[0], a[1], a[2],
	                                                                a[3], a[4], a[5]);
}
