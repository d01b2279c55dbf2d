// The run's platform primitives on POSIX systems.

#include "platform.h"
#include "temp_header.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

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
};

// Removes the temporary header, then lets the signal end the process as it
// would have, so that the caller sees an interrupted run.  The handler
// stays in place until the file is gone: the default disposition comes
// back only here, and the signal raised again is delivered as the handler
// returns.  Until then sa_mask holds back every interruption, this one's
// second coming too.
void on_interrupt(int signal_number)
{
	remove_interrupted_temp_header();
	struct sigaction default_action = {};
	default_action.sa_handler = SIG_DFL;
	(void)sigaction(signal_number, &default_action, nullptr);
	(void)raise(signal_number);
}

bool interruption_set(sigset_t &set)
{
	bool made = sigemptyset(&set) == 0;
	for (int signal_number : interruptions)
		made = sigaddset(&set, signal_number) == 0 && made;
	return made;
}

// Linux breaks a lease itself once its holder has had lease-break-time
// (45 s unless the system says otherwise) to let go; a second more, and the
// open gives up.
const long long lease_break_wait_ms = 46000;
const int lease_retry_ms = 10;

long long monotonic_ms()
{
	timespec now{};
	(void)clock_gettime(CLOCK_MONOTONIC, &now);
	return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

} // namespace

bool catch_interruptions()
{
	struct sigaction action = {};
	action.sa_handler = on_interrupt;
	bool caught = interruption_set(action.sa_mask);
	for (int signal_number : interruptions) {
		// An interruption the caller ignores (nohup, a background job) is
		// one the caller means the run to survive.
		struct sigaction inherited;
		if (sigaction(signal_number, nullptr, &inherited) != 0) {
			caught = false;
			continue;
		}
		if (inherited.sa_handler == SIG_IGN)
			continue;
		caught = sigaction(signal_number, &action, nullptr) == 0 && caught;
	}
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
		const long long now = monotonic_ms();
		if (deadline < 0)
			deadline = now + lease_break_wait_ms;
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

unsigned long process_id()
{
	return static_cast<unsigned long>(getpid());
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

// Hints only: the flush at the end is what makes the data durable, so a
// write-back that fails changes nothing but its timing.
void start_write_back(std::FILE *out, long long offset, long long size)
{
#ifdef SYNC_FILE_RANGE_WRITE
	(void)sync_file_range(fileno(out), offset, size, SYNC_FILE_RANGE_WRITE);
#else
	(void)out, (void)offset, (void)size;
#endif
}

void wait_for_write_back(std::FILE *out, long long offset, long long size)
{
#ifdef SYNC_FILE_RANGE_WRITE
	if (size > 0)
		(void)sync_file_range(fileno(out), offset, size,
		                      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
		                              SYNC_FILE_RANGE_WAIT_AFTER);
#else
	(void)out, (void)offset, (void)size;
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

void sync_directory()
{
	int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0)
		return;
	(void)fsync(fd);
	(void)close(fd);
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
