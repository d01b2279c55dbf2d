// What a case leaves behind when the harness ends before its destructors
// run (a timeout, SIGKILL, a mutation check's shard ended early): the
// kernel takes the mounts and their loop devices, which live in the
// harness's mount namespace, and the janitor, a process of its own that
// outlives the harness, removes the directories and cgroups it was told
// of.  See run_support.h.

#include "run_support.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// The write end of the pipe the janitor reads; -1 where there is none.
int janitor_pipe = -1;

const char directory_kind = 'D';
const char cgroup_kind = 'C';
// A directory told of before it was made, whose name turned out taken:
// another's, not to be removed.
const char forgotten_kind = 'F';
const std::chrono::seconds removal_deadline(10);
const std::chrono::milliseconds removal_retry(10);

// Tries `removed` until it says the thing is gone or the deadline has
// passed: the harness's children, ended with it, may still write there or
// remove their own files (an interrupted drv2h its temporary header), and
// the kernel still counts a cgroup's killed processes in it for a moment.
template <typename Removal>
void remove_by_the_deadline(Removal removed)
{
	const auto deadline = std::chrono::steady_clock::now() + removal_deadline;
	while (!removed() && std::chrono::steady_clock::now() < deadline)
		std::this_thread::sleep_for(removal_retry);
}

// The cgroup's processes killed, then the group removed.
void remove_cgroup(const fs::path &group)
{
	remove_by_the_deadline([&] {
		std::ifstream procs(group / "cgroup.procs");
		for (pid_t pid; procs >> pid;)
			(void)kill(pid, SIGKILL);
		return rmdir(group.c_str()) == 0 || errno == ENOENT;
	});
}

// The directory and what it holds removed.
void remove_directory(const fs::path &dir)
{
	remove_by_the_deadline([&] {
		std::error_code ec;
		fs::remove_all(dir, ec);
		return !fs::exists(dir, ec) && !ec;
	});
}

// Reads what it is told until the harness has gone (the pipe's end), then
// removes what remains, newest first.
[[noreturn]] void janitor(int from_harness)
{
	std::vector<std::pair<char, fs::path>> told;
	std::string pending;
	char buffer[4096];
	for (;;) {
		const ssize_t got = read(from_harness, buffer, sizeof buffer);
		if (got < 0 && errno == EINTR)
			continue;
		if (got <= 0)
			break;
		pending.append(buffer, static_cast<std::size_t>(got));
		for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
			if (end > 1 && pending[0] == forgotten_kind) {
				const fs::path forgotten = pending.substr(1, end - 1);
				for (auto at = told.rbegin(); at != told.rend(); ++at)
					if (at->first == directory_kind && at->second == forgotten) {
						told.erase(std::next(at).base());
						break;
					}
			} else if (end > 1) {
				told.emplace_back(pending[0], pending.substr(1, end - 1));
			}
			pending.erase(0, end + 1);
		}
	}
	for (auto at = told.rbegin(); at != told.rend(); ++at) {
		if (at->first == cgroup_kind)
			remove_cgroup(at->second);
		else if (at->first == directory_kind)
			remove_directory(at->second);
	}
	_exit(0);
}

} // namespace

void start_janitor()
{
	// For the leak check's own test (tests/scripts/leaks.sh), which must see a
	// case killed mid-way leave what it made.
	if (std::getenv("DRV2H_TEST_NO_JANITOR") != nullptr)
		return;
	int fds[2];
	if (pipe2(fds, O_CLOEXEC) != 0)
		return;
	const pid_t child = fork();
	if (child == 0) {
		// Twice forked, so that the harness need not wait for it, and in a
		// session of its own, so that a signal to the harness's process
		// group does not end it too.  Its standard streams are /dev/null,
		// so that whoever reads the harness's output sees its end when the
		// harness ends.
		if (fork() != 0)
			_exit(0);
		(void)setsid();
		int null = open("/dev/null", O_RDWR);
		for (int fd = 0; fd < 3; fd++)
			(void)dup2(null, fd);
		for (int fd = 3; fd < 1024; fd++)
			if (fd != fds[0])
				(void)close(fd);
		janitor(fds[0]);
	}
	(void)close(fds[0]);
	if (child < 0) {
		(void)close(fds[1]);
		return;
	}
	(void)waitpid(child, nullptr, 0);
	janitor_pipe = fds[1];
}

namespace {

void tell_janitor(char kind, const fs::path &path)
{
	if (janitor_pipe < 0)
		return;
	const std::string line = kind + path.string() + "\n";
	(void)!write(janitor_pipe, line.data(), line.size());
}

} // namespace

void leave_directory_to_janitor(const fs::path &dir)
{
	tell_janitor(directory_kind, dir);
}

void forget_directory_of_janitor(const fs::path &dir)
{
	tell_janitor(forgotten_kind, dir);
}

void leave_cgroup_to_janitor(const fs::path &group)
{
	tell_janitor(cgroup_kind, group);
}

bool enter_own_mount_namespace()
{
	// Private, so that no mount of a case's reaches the namespace it came
	// from, and none from there reaches it.
	return geteuid() == 0 && unshare(CLONE_NEWNS) == 0 &&
	       mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}
