// The run's platform primitives on POSIX systems.

#include "platform.h"

#include "pacing.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/magic.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#endif

namespace {

// Every signal whose default ends the process and that a program may
// catch, but SIGPIPE (ignored while a message prints, and otherwise the
// caller's) and SIGXFSZ (ignored, so that a file-size limit is a failed
// write).  Sent by another process, the faults among them are
// interruptions like the rest.
const int interruptions[] = {
	SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGUSR1, SIGSEGV,
	SIGUSR2, SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF, SIGSYS,
#ifdef SIGSTKFLT
	SIGSTKFLT,
#endif
#ifdef SIGIO
	SIGIO,
#endif
#ifdef SIGPWR
	SIGPWR,
#endif
#ifdef SIGEMT
	SIGEMT,
#endif
#ifdef SIGLOST
	SIGLOST,
#endif
};

// Calls `act` with each interruption: those above, and the real-time
// signals, whose range the C library knows only as it runs.
template <typename Act>
void each_interruption(Act act)
{
	for (int signal_number : interruptions)
		act(signal_number);
#if defined(SIGRTMIN) && defined(SIGRTMAX)
	for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; signal_number++)
		act(signal_number);
#endif
}

// What the handler calls, given once before any handler is installed.
void (*interruption_cleanup)() = nullptr;

#ifdef __linux__
// The signal that tells of an open of the guarded input for writing (the
// kernel's own for a lease's break, where F_SETSIG names no other), and
// the descriptor whose lease it breaks, -1 while none is held.  The
// signal is one of the interruptions, so that its handler is the run's.
const int lease_break_signal = SIGIO;
volatile sig_atomic_t guarded_input_fd = -1;

// The notice of a lease break on the guarded input, as the lease itself
// tells it: one being broken no longer reads as held.  A SIGIO that a
// process sends or queues finds it held, and is an interruption.  The
// signal's own details are not relied on: an emulator such as qemu-user
// may not carry them.
bool is_lease_break(int signal_number)
{
	return signal_number == lease_break_signal && guarded_input_fd >= 0 &&
	       fcntl(guarded_input_fd, F_GETLEASE) != F_RDLCK;
}
#endif

// A lease's break lets go of the lease at once, so that the writer goes
// on, and the run learns of it at its check.  Anything else calls the
// cleanup, then lets the signal end the process as it would have, so that
// the caller sees an interrupted run.  The handler stays in place until
// the file is gone: the default disposition comes back only here, and the
// signal raised again is delivered as the handler returns.  Until then
// sa_mask holds back every interruption, this one's second coming too.
void on_interrupt(int signal_number)
{
#ifdef __linux__
	if (is_lease_break(signal_number)) {
		// Unguarded from here on, so that a later SIGIO, which no lease
		// sends any more, is an interruption again.
		const int fd = guarded_input_fd;
		guarded_input_fd = -1;
		(void)fcntl(fd, F_SETLEASE, F_UNLCK);
		return;
	}
#endif
	interruption_cleanup();
	struct sigaction default_action = {};
	default_action.sa_handler = SIG_DFL;
	(void)sigaction(signal_number, &default_action, nullptr);
	(void)raise(signal_number);
}

bool interruption_set(sigset_t &set)
{
	bool made = sigemptyset(&set) == 0;
	each_interruption([&](int signal_number) { made = sigaddset(&set, signal_number) == 0 && made; });
	return made;
}

const char lease_break_time_name[] = "/proc/sys/fs/lease-break-time";

long long lease_break_wait_ms()
{
	int fd = open(lease_break_time_name, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return lease_wait_ms(nullptr);
	char text[32] = {};
	const ssize_t got = read(fd, text, sizeof text - 1);
	(void)close(fd);
	return lease_wait_ms(got > 0 ? text : nullptr);
}

long long monotonic_ns()
{
	timespec now{};
	(void)clock_gettime(CLOCK_MONOTONIC, &now);
	return static_cast<long long>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

} // namespace

bool catch_interruptions(void (*cleanup)())
{
	interruption_cleanup = cleanup;
	// SA_RESTART: after a lease's break the run goes on, and no call of
	// its own may end early for it.
	struct sigaction action = {};
	action.sa_handler = on_interrupt;
	action.sa_flags = SA_RESTART;
	bool caught = interruption_set(action.sa_mask);
	each_interruption([&](int signal_number) {
		// An interruption the caller ignores (nohup, a background job) is
		// one the caller means the run to survive.
		struct sigaction inherited;
		if (sigaction(signal_number, nullptr, &inherited) != 0) {
			caught = false;
			return;
		}
		if (inherited.sa_handler == SIG_IGN)
			return;
		caught = sigaction(signal_number, &action, nullptr) == 0 && caught;
	});
	struct sigaction ignore = {};
	ignore.sa_handler = SIG_IGN;
	return sigaction(SIGXFSZ, &ignore, nullptr) == 0 && caught;
}

// sigprocmask fails only for a bad argument.  Were it to fail anyway, the
// step would go on unheld, and an interruption at that moment could leave
// the temporary file, as SIGKILL can.
InterruptionHold hold_interruptions()
{
	InterruptionHold hold = {};
	sigset_t set;
	hold.held = interruption_set(set) && sigprocmask(SIG_BLOCK, &set, &hold.previous) == 0;
	return hold;
}

void release_interruptions(const InterruptionHold &hold)
{
	if (hold.held)
		(void)sigprocmask(SIG_SETMASK, &hold.previous, nullptr);
}

void remove_old_header()
{
	// POSIX shells have no del.  unlink removes a link itself rather than
	// what it points to, and never a directory.  Whatever it cannot remove
	// stays until the rename replaces it or fails.
	(void)unlink(header_name);
}

std::FILE *open_input()
{
	// Non-blocking, so that the type check refuses a FIFO or a device
	// instead of waiting on it.  A regular file under a lease (Samba's
	// oplocks, NFS delegations) refuses such an open, and the refusal asks
	// the lease's holder to let go; the open is tried again, never
	// blocking, so that whatever stands under the name by then (a FIFO
	// renamed onto it) is still refused by its type, until the holder lets
	// go or the kernel breaks the lease itself.
	int fd;
	long long deadline = -1;
	for (;;) {
		fd = open(input_name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
		if (fd >= 0 || errno != EWOULDBLOCK)
			break;
		const long long now = monotonic_ns() / 1000000;
		if (deadline < 0)
			deadline = now + lease_break_wait_ms();
		else if (now > deadline)
			break;
		pause_ms(lease_retry_ms);
	}
	if (fd < 0)
		return nullptr;
	// Blocking again for the reads.  On a regular file the flag changes
	// nothing, and anything else is refused before it is read.
	(void)fcntl(fd, F_SETFL, 0);
	std::FILE *in = fdopen(fd, "rb");
	if (in == nullptr)
		(void)close(fd);
	return in;
}

bool stamp_input(std::FILE *in, InputStamp &stamp)
{
	struct stat st;
	if (fstat(fileno(in), &st) != 0 || !S_ISREG(st.st_mode))
		return false;
	stamp.size = static_cast<long long>(st.st_size);
	stamp.modified[0] = static_cast<long long>(st.st_mtim.tv_sec);
	stamp.modified[1] = static_cast<long long>(st.st_mtim.tv_nsec);
	stamp.changed[0] = static_cast<long long>(st.st_ctim.tv_sec);
	stamp.changed[1] = static_cast<long long>(st.st_ctim.tv_nsec);
	return true;
}

#ifdef __linux__
namespace {

// File systems whose files only this kernel writes, so that a lease there
// sees every writer: not a network or FUSE file system, whose server or
// daemon writes past it, nor an overlay, whose lower files can be written
// under it.
bool written_only_here(int fd)
{
	struct statfs fs;
	if (fstatfs(fd, &fs) != 0)
		return false;
	switch (static_cast<unsigned long>(fs.f_type)) {
	case EXT4_SUPER_MAGIC: // ext2 and ext3 too
	case XFS_SUPER_MAGIC:
	case BTRFS_SUPER_MAGIC:
	case F2FS_SUPER_MAGIC:
	case TMPFS_MAGIC:
		return true;
	default:
		return false;
	}
}

bool handled_by_the_run(int signal_number)
{
	struct sigaction current;
	return sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == on_interrupt;
}

} // namespace
#endif

bool guard_input(std::FILE *in)
{
#ifdef __linux__
	// The break must reach the run's handler, which lets go at once:
	// otherwise the writer would wait the system's lease-break-time.
	const int fd = fileno(in);
	if (!written_only_here(fd) || !handled_by_the_run(lease_break_signal))
		return false;
	guarded_input_fd = fd;
	if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0)
		return true;
	guarded_input_fd = -1;
#else
	(void)in;
#endif
	return false;
}

bool input_guard_held(std::FILE *in)
{
#ifdef __linux__
	const int fd = fileno(in);
	const bool held = fcntl(fd, F_GETLEASE) == F_RDLCK;
	(void)fcntl(fd, F_SETLEASE, F_UNLCK);
	guarded_input_fd = -1;
	return held;
#else
	(void)in;
	return false;
#endif
}

namespace {

FileIdentity identity_of(const struct stat &st)
{
	return {static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)};
}

} // namespace

bool open_file_identity(std::FILE *file, FileIdentity &identity)
{
	struct stat st;
	if (fstat(fileno(file), &st) != 0)
		return false;
	identity = identity_of(st);
	return true;
}

bool named_file_identity(const char *name, FileIdentity &identity)
{
	struct stat st;
	if (stat(name, &st) != 0)
		return false;
	identity = identity_of(st);
	return true;
}

unsigned long process_id()
{
	return static_cast<unsigned long>(getpid());
}

bool random_bytes(unsigned char *bytes, std::size_t size)
{
#if defined(__linux__)
	// Without GRND_NONBLOCK a run early in a boot could wait for entropy;
	// /dev/urandom never waits.
	if (getrandom(bytes, size, GRND_NONBLOCK) == static_cast<ssize_t>(size))
		return true;
#elif defined(__APPLE__) || defined(__FreeBSD__) || defined(__OpenBSD__) || defined(__NetBSD__)
	arc4random_buf(bytes, size);
	return true;
#endif
	int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	bool filled = read(fd, bytes, size) == static_cast<ssize_t>(size);
	(void)close(fd);
	return filled;
}

std::FILE *create_exclusive(const char *name)
{
	int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
	if (fd < 0)
		return nullptr;
	std::FILE *out = fdopen(fd, "wb");
	if (out == nullptr) {
		int error = errno;
		(void)close(fd);
		(void)unlink(name);
		errno = error;
	}
	return out;
}

#ifdef __linux__
namespace {

// Where the system does not say its page size.
const long long assumed_page_size = 4096;
// cachestat(2) is asked about the file this much at a time past the point
// known written back: its cost follows the pages it looks at.
const long long written_back_chunk = 1024 * 1024;

#if !defined(__NR_cachestat) && ((defined(__x86_64__) && !defined(__ILP32__)) || \
                                 defined(__i386__) || defined(__aarch64__) || defined(__arm__) || \
                                 defined(__s390x__) || defined(__riscv) || defined(__powerpc__))
#define __NR_cachestat 451
#endif

// Whether none of the range is dirty or under write-back; false also where
// the kernel has no cachestat (before Linux 6.5), and then only the waits
// move the point known written back.
bool written_back(int fd, long long offset, long long size)
{
#ifdef __NR_cachestat
	struct {
		unsigned long long offset, size;
	} range = {static_cast<unsigned long long>(offset), static_cast<unsigned long long>(size)};
	struct {
		unsigned long long cached, dirty, writeback, evicted, recently_evicted;
	} pages = {};
	return syscall(__NR_cachestat, fd, &range, &pages, 0) == 0 && pages.dirty == 0 &&
	       pages.writeback == 0;
#else
	(void)fd, (void)offset, (void)size;
	return false;
#endif
}

} // namespace
#endif

// Hints only: the flush at the end is what makes the data durable, so a
// write-back that fails changes nothing but its timing.
void write_back(WriteBack &progress, std::FILE *out, std::size_t size)
{
#ifdef __linux__
	const int fd = fileno(out);
	progress.written += static_cast<long long>(size);
	// Whole pages only: a page started while the next block has yet to
	// fill it would be dirtied again while under write-back, which the
	// next start skips, and it would stay dirty until a wait wrote it.
	long long page = sysconf(_SC_PAGESIZE);
	if (page <= 0)
		page = assumed_page_size;
	const long long whole_pages = progress.written / page * page;
	if (whole_pages > progress.started) {
		(void)sync_file_range(fd, progress.started, whole_pages - progress.started,
		                      SYNC_FILE_RANGE_WRITE);
		progress.started = whole_pages;
	}

	while (progress.done < progress.started) {
		long long left = progress.started - progress.done;
		long long chunk = left < written_back_chunk ? left : written_back_chunk;
		if (!written_back(fd, progress.done, chunk))
			break;
		progress.done += chunk;
	}

	const long long until = pace_wait_until(progress, monotonic_ns());
	if (until > progress.done) {
		(void)sync_file_range(fd, progress.done, until - progress.done,
		                      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
		                              SYNC_FILE_RANGE_WAIT_AFTER);
		progress.done = until;
	}
#else
	(void)progress, (void)out, (void)size;
#endif
}

bool flush_to_disk(std::FILE *out)
{
	return fsync(fileno(out)) == 0;
}

ReplaceResult replace_file(const char *from, const char *to)
{
	return std::rename(from, to) == 0 ? replaced : replace_refused;
}

void pause_ms(int ms)
{
	timespec left{ms / 1000, (ms % 1000) * 1000000L};
	while (nanosleep(&left, &left) != 0 && errno == EINTR) {
	}
}

// As PostgreSQL's fsync_fname_ext judges it: a directory that cannot be
// opened for reading (EACCES: a drop-box directory of mode 0300; EISDIR,
// which it also takes, comes only of an open for writing) or whose
// file system has no flush for directories (EINVAL, EOPNOTSUPP: some FUSE,
// Ceph and network volumes; EBADF where a flush needs a descriptor open for
// writing) is none the system offers, and the rename is as durable as the
// file system makes it.  Writeback errors come as EIO, ENOSPC, EDQUOT and
// the like, and fail.
bool sync_directory()
{
	int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0)
		return errno == EACCES;
	bool flushed = fsync(fd) == 0 || errno == EINVAL || errno == EOPNOTSUPP || errno == EBADF;
	(void)close(fd);
	return flushed;
}

bool delete_file(const char *name)
{
	return unlink(name) == 0;
}

void print_message(const char *message)
{
	// A reader that has gone loses the message, as a full device does, and
	// the status stays the message's: SIGPIPE is ignored for this one
	// printing, which is flushed within it, and otherwise left as the
	// process inherited it.
	struct sigaction ignore = {}, inherited;
	ignore.sa_handler = SIG_IGN;
	bool ignoring = sigaction(SIGPIPE, &ignore, &inherited) == 0;
	(void)std::fputs(message, stdout);
	(void)std::fflush(stdout);
	if (ignoring)
		(void)sigaction(SIGPIPE, &inherited, nullptr);
}
