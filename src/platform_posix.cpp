// The run's platform operations on POSIX systems.

#include "platform.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const int interruptions[] = {SIGINT, SIGTERM, SIGHUP};

// The temporary header, for the interruption handler: the name is read
// only while temp_published is set, which happens once the file exists.
char temp_name[64];
std::atomic<bool> temp_published{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read by a signal handler");

// Removes the temporary header, then lets the signal end the process as it
// would have, so that the caller sees an interrupted run.
void on_interrupt(int signal_number)
{
	if (temp_published.load(std::memory_order_acquire))
		(void)unlink(temp_name);
	(void)raise(signal_number);
}

sigset_t interruption_set()
{
	sigset_t set;
	(void)sigemptyset(&set);
	for (int signal_number : interruptions)
		(void)sigaddset(&set, signal_number);
	return set;
}

// Blocks the interruptions while the temporary header comes to exist or
// ceases to, and its publication with it; one that arrives meanwhile is
// delivered when the previous mask is restored.
sigset_t hold_interruptions()
{
	sigset_t held = interruption_set(), previous;
	(void)sigprocmask(SIG_BLOCK, &held, &previous);
	return previous;
}

void release_interruptions(const sigset_t &previous)
{
	(void)sigprocmask(SIG_SETMASK, &previous, nullptr);
}

void remove_temp_header()
{
	sigset_t previous = hold_interruptions();
	temp_published.store(false, std::memory_order_relaxed);
	(void)unlink(temp_name);
	release_interruptions(previous);
}

bool is_regular_file(std::FILE *in)
{
	struct stat st;
	return fstat(fileno(in), &st) == 0 && S_ISREG(st.st_mode);
}

// Makes the rename itself durable.  Nothing is left to undo if this fails:
// the header under its name is complete, and a crash before the directory
// reaches the disk leaves at worst the state before the rename.
void sync_directory()
{
	int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0)
		return;
	(void)fsync(fd);
	(void)close(fd);
}

} // namespace

void catch_interruptions()
{
	struct sigaction action = {};
	action.sa_handler = on_interrupt;
	action.sa_mask = interruption_set();
	action.sa_flags = SA_RESETHAND;
	for (int signal_number : interruptions) {
		// An interruption the caller ignores (nohup, a background job) is
		// one the caller means the run to survive.
		struct sigaction inherited;
		if (sigaction(signal_number, nullptr, &inherited) == 0 &&
		    inherited.sa_handler == SIG_IGN)
			continue;
		(void)sigaction(signal_number, &action, nullptr);
	}
	// Past a file-size limit a write then fails and the run reports it,
	// instead of being killed with the temporary header left behind.
	(void)signal(SIGXFSZ, SIG_IGN);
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
	int fd = open(input_name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0)
		return nullptr;
	// Blocking again for the reads: the type check refuses what would wait.
	(void)fcntl(fd, F_SETFL, 0);
	std::FILE *in = fdopen(fd, "rb");
	if (in == nullptr)
		(void)close(fd);
	return in;
}

std::int32_t measure_input(std::FILE *in)
{
	if (!is_regular_file(in) || fseeko(in, 0, SEEK_END) != 0)
		return -1;
	long long end = ftello(in);
	std::rewind(in);
	if (end < 0 || end > INT32_MAX)
		return -1;
	return static_cast<std::int32_t>(end);
}

std::FILE *create_temp_header()
{
	const unsigned long pid = static_cast<unsigned long>(getpid());
	for (int attempt = 0; attempt < temp_name_attempts; attempt++) {
		// Published only once the exclusive create has made it the run's
		// own: a name that already exists is never the handler's to remove.
		sigset_t previous = hold_interruptions();
		(void)std::snprintf(temp_name, sizeof temp_name, temp_name_format, header_name,
		                    pid, attempt);
		int fd = open(temp_name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
		int create_error = errno;
		if (fd >= 0)
			temp_published.store(true, std::memory_order_release);
		release_interruptions(previous);
		if (fd >= 0) {
			std::FILE *out = fdopen(fd, "wb");
			if (out == nullptr) {
				(void)close(fd);
				remove_temp_header();
			}
			return out;
		}
		if (create_error != EEXIST)
			break;
	}
	return nullptr;
}

bool finish_temp_header(std::FILE *out, bool written)
{
	written = written && std::fflush(out) == 0 && std::ferror(out) == 0;
	// On the disk before the rename can show it: otherwise a crash soon
	// after a run can leave the name on an empty file that looks new.
	written = written && fsync(fileno(out)) == 0;
	if (std::fclose(out) != 0)
		written = false;
	if (!written)
		remove_temp_header();
	return written;
}

bool rename_temp_header()
{
	sigset_t previous = hold_interruptions();
	bool renamed = std::rename(temp_name, header_name) == 0;
	if (renamed)
		temp_published.store(false, std::memory_order_relaxed);
	release_interruptions(previous);
	if (!renamed) {
		remove_temp_header();
		return false;
	}
	sync_directory();
	return true;
}
