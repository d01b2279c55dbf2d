// What only the system sees of a run: its calls, watched with strace or
// made to fail with strace's injection; the moments that interruptions are
// held back across, reached with the pause shim; names already taken; a
// lease on the image; an image rewritten under the run; a slow disk.

#include "run_support.h"
#include "run_trace.h"
#include "worked_example.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char held[] = "rt_sigprocmask(SIG_BLOCK, [HUP INT QUIT TERM], ";
const char released[] = "rt_sigprocmask(SIG_SETMASK, ";

// Whether the call at `at` has every interruption held around it: the
// nearest signal-mask changes before and after it hold and release them.
bool held_around(const std::vector<std::string> &calls, int at)
{
	int before = -1, after = -1;
	for (int i = at - 1; i >= 0 && before < 0; i--)
		if (calls[static_cast<std::size_t>(i)].rfind("rt_sigprocmask(", 0) == 0)
			before = i;
	after = find_call(calls, "rt_sigprocmask(", at + 1);
	return before >= 0 && after >= 0 &&
	       calls[static_cast<std::size_t>(before)].rfind(held, 0) == 0 &&
	       calls[static_cast<std::size_t>(after)].rfind(released, 0) == 0;
}

const char traced_calls[] =
	"openat,open,read,write,fsync,rename,unlink,rt_sigprocmask,sync_file_range";

// A run of 17 blocks, the last of five bytes: one read and one write a
// block, the first block read before the header is created, each block
// handed to the disk as it is written, then the flush, the rename and the
// directory's flush, with the interruptions held around the create and the
// rename.
TEST(SystemCalls, ARunAsItsStepsSayIt)
{
	SKIP_WITHOUT_STRACE();
	const int blocks = 17;
	TempDir dir;
	std::string image = counting_bytes(16 * 65536 + 5);
	write_file(dir.path / input, image);
	Traced traced = traced_run(dir.path, traced_calls);
	ASSERT_EQ(traced.outcome.status, 0) << traced.outcome.out << traced.outcome.err;
	EXPECT_TRUE(read_file(dir.path / header) == expected_header(image)) << "the header is not exact";
	const auto &calls = traced.calls;
	const std::string temp = temp_name_of(calls);
	ASSERT_FALSE(temp.empty()) << "no exclusive create of a temporary header, mode 0666";
	int in = descriptor_of(calls, input), out = descriptor_of(calls, temp);
	ASSERT_GE(in, 0);
	ASSERT_GE(out, 0);
	const std::string read_in = "read(" + std::to_string(in) + ", ";
	const std::string write_out = "write(" + std::to_string(out) + ", ";
	int opened = find_call(calls, "openat(AT_FDCWD, \"drv.sys\"");
	EXPECT_EQ(count_calls(calls, read_in, opened), blocks);
	EXPECT_EQ(count_calls(calls, write_out), blocks);

	int create = find_call(calls, "openat(AT_FDCWD, \"" + temp + "\"");
	int first_read = find_call(calls, read_in, opened);
	EXPECT_LT(first_read, create) << "the first block is read after the header is created";
	EXPECT_TRUE(held_around(calls, create)) << "the create is not held";

	const std::string write_back = "sync_file_range(" + std::to_string(out) + ", ";
	EXPECT_EQ(count_calls(calls, write_back), 2 * blocks - 2)
		<< "each block's write-back started, and each but the last two waited for";
	EXPECT_EQ(count_calls(calls, write_back + "0, "), 2)
		<< "the first block is started and then waited for once, and nothing else waits from 0";

	int last_write = -1;
	for (int at = find_call(calls, write_out); at >= 0; at = find_call(calls, write_out, at + 1))
		last_write = at;
	int flush = find_call(calls, "fsync(" + std::to_string(out) + ")", last_write);
	int rename = find_call(calls, "rename(\"" + temp + "\", \"_SYS_BIN.h\") = 0", flush);
	ASSERT_GE(flush, 0) << "the header is not flushed after its last write";
	ASSERT_GE(rename, 0) << "the header is not renamed after its flush";
	EXPECT_TRUE(held_around(calls, rename)) << "the rename is not held";
	const std::string directory_opened =
		"openat(AT_FDCWD, \".\", O_RDONLY|O_CLOEXEC|O_DIRECTORY) = ";
	int directory_flush = -1;
	for (int i = rename + 1; i < static_cast<int>(calls.size()); i++) {
		const std::string &call = calls[static_cast<std::size_t>(i)];
		if (call.rfind(directory_opened, 0) == 0 && result_of(call) >= 0)
			directory_flush =
				find_call(calls, "fsync(" + std::to_string(result_of(call)) + ") = 0", i);
	}
	EXPECT_GE(directory_flush, 0) << "the directory is not flushed after the rename";
	EXPECT_EQ(count_calls(calls, "unlink(\"" + temp + "\""), 0)
		<< "the renamed header's old name is removed again";
}

// A create that fails for another reason than a taken name (nobody in a
// read-only directory) is not tried under the other names.
TEST(SystemCalls, RefusedCreateIsNotRetried)
{
	SKIP_WITHOUT_STRACE();
	TempDir dir, program_dir, log_dir;
	example_input(dir.path);
	fs::permissions(dir.path, fs::perms(0555));
	const fs::path program = program_dir.path / fs::path(options().program).filename();
	fs::copy_file(options().program, program);
	fs::permissions(program_dir.path, fs::perms(0755));
	fs::permissions(log_dir.path, fs::perms(0777));
	const fs::path log = log_dir.path / "calls";
	Limits limits;
	limits.unprivileged = true;
	Outcome got = run({"strace", "-qq", "-o", log.string(), "-e", "trace=openat,open",
	                   program.string()},
	                  dir.path, limits, 60, traced_environment());
	if (got.out.empty() && (got.status == setuid_failed || got.status == exec_failed))
		GTEST_SKIP() << "nobody cannot become nobody here or cannot run strace";
	EXPECT_EQ(got.status, 25) << got.err;
	EXPECT_EQ(got.out, create_error);
	std::ifstream in(log);
	int attempts = 0;
	for (std::string line; std::getline(in, line);)
		attempts += line.find("\"_SYS_BIN.h.") != std::string::npos;
	EXPECT_EQ(attempts, 1);
}

// Failures that strace injects: where, the status, the files left, and how
// many writes the temporary header may see at most (-1: any).
struct InjectedCase {
	const char *name;
	std::vector<std::string> inject;
	int status;
	const char *out = "";
	bool header_left = false;
	bool temp_left = false;
	int writes = -1;
};

void PrintTo(const InjectedCase &c, std::ostream *os)
{
	*os << c.name;
}

std::vector<InjectedCase> injected_cases()
{
	return {
		// The run stops at its first failed write.
		{.name = "every_write_from_the_second_fails", .inject = {"write:error=ENOSPC:when=2+"},
		 .status = 255, .writes = 2},
		{.name = "only_the_second_write_fails", .inject = {"write:error=EIO:when=2"},
		 .status = 255, .writes = 2},
		{.name = "the_flush_fails", .inject = {"fsync:error=EIO:when=1"}, .status = 255},
		{.name = "the_rename_fails", .inject = {"rename:error=EACCES"}, .status = 25,
		 .out = "create _SYS_BIN.h error.\n"},
		// An append-only directory: nothing can be removed, so the complete
		// temporary header stays, and nothing more is said.
		{.name = "the_rename_and_the_removal_fail",
		 .inject = {"rename:error=EPERM", "unlink:error=EPERM:when=2+"}, .status = 25,
		 .out = "create _SYS_BIN.h error.\n", .temp_left = true},
		// Write-back is a hint, and the flush at the end does it all.
		{.name = "the_write_back_fails", .inject = {"sync_file_range:error=EIO"}, .status = 0,
		 .header_left = true},
		// Only the directory's flush makes the rename durable, and the header
		// is whole under its name already.
		{.name = "the_directory_flush_fails", .inject = {"fsync:error=EIO:when=2"}, .status = 0,
		 .header_left = true},
	};
}

class Injected : public testing::TestWithParam<InjectedCase> {};

TEST_P(Injected, GivesItsStatusAndLeavesWhatItSays)
{
	SKIP_WITHOUT_STRACE();
	const InjectedCase &c = GetParam();
	TempDir dir;
	std::string image = counting_bytes(4 * 65536);
	write_file(dir.path / input, image);
	stale_header(dir.path);
	Traced traced = traced_run(dir.path, traced_calls, c.inject);
	EXPECT_EQ(traced.outcome.status, c.status) << traced.outcome.err;
	EXPECT_EQ(traced.outcome.out, c.out);
	EXPECT_EQ(traced.outcome.err, "");
	const std::string temp = temp_name_of(traced.calls);
	ASSERT_FALSE(temp.empty());
	std::set<std::string> files = {input};
	if (c.header_left)
		files.insert(header);
	if (c.temp_left)
		files.insert(temp);
	EXPECT_EQ(listing(dir.path), files);
	if (c.header_left) {
		EXPECT_TRUE(read_file(dir.path / header) == expected_header(image));
	}
	if (c.temp_left) {
		EXPECT_TRUE(read_file(dir.path / temp) == expected_header(image));
	}
	if (c.writes >= 0) {
		int out = descriptor_of(traced.calls, temp);
		EXPECT_EQ(count_calls(traced.calls, "write(" + std::to_string(out) + ", "), c.writes);
	}
}

INSTANTIATE_TEST_SUITE_P(Failures, Injected, testing::ValuesIn(injected_cases()),
                         testing::PrintToStringParamName());

#define SKIP_WITHOUT_PAUSE_SHIM()                                                     \
	do {                                                                               \
		std::string why = preload_unusable(options().pause_shim);                     \
		if (!why.empty())                                                              \
			GTEST_SKIP() << why;                                                       \
	} while (false)

// The program starts with standard input, output and error only: none of
// the harness's descriptors, nor any it inherited, leak into the run.
TEST(Descriptors, ProgramStartsWithTheStandardThreeOnly)
{
	SKIP_WITHOUT_PAUSE_SHIM();
	TempDir dir;
	Pause pause;
	example_input(dir.path);
	Running child = start(program_command(), dir.path, {}, pause_environment(pause, "nowhere"));
	std::set<std::string> open;
	bool waiting = wait_for_mark(child, pause.waiting);
	if (waiting)
		for (const auto &entry :
		     fs::directory_iterator("/proc/" + std::to_string(child.pid) + "/fd"))
			open.insert(entry.path().filename().string());
	give_mark(pause.start);
	Outcome got = finish(child);
	ASSERT_TRUE(waiting) << "the run never waited for its start; status " << got.status << got.err;
	EXPECT_EQ(got.status, 0) << got.out << got.err;
	EXPECT_EQ(open, (std::set<std::string>{"0", "1", "2"}));
}

// Leftovers planted under the run's first temporary names, before it
// starts: the run steps past each, and stops only when every attempt's
// name is taken.
struct TakenCase {
	const char *name;
	int planted;
	int status;
};

void PrintTo(const TakenCase &c, std::ostream *os)
{
	*os << c.name;
}

class TakenNames : public testing::TestWithParam<TakenCase> {};

TEST_P(TakenNames, AreSteppedPastAndKept)
{
	SKIP_WITHOUT_PAUSE_SHIM();
	const TakenCase &c = GetParam();
	TempDir dir;
	Pause pause;
	example_input(dir.path);
	Running child = start(program_command(), dir.path, {}, pause_environment(pause, "nowhere"));
	std::set<std::string> files = {input};
	std::vector<std::string> planted;
	for (int attempt = 0; attempt < c.planted; attempt++) {
		planted.push_back(std::string(header) + "." + std::to_string(child.pid) + "." +
		                  std::to_string(attempt) + ".tmp");
		write_file(dir.path / planted.back(), "planted " + std::to_string(attempt) + "\n");
		files.insert(planted.back());
	}
	give_mark(pause.start);
	Outcome got = finish(child);
	EXPECT_EQ(got.status, c.status) << got.out << got.err;
	if (c.status == 0) {
		files.insert(header);
		EXPECT_EQ(read_file(dir.path / header), worked_example_header);
	} else {
		EXPECT_EQ(got.out, create_error);
	}
	EXPECT_EQ(listing(dir.path), files);
	for (std::size_t attempt = 0; attempt < planted.size(); attempt++)
		EXPECT_EQ(read_file(dir.path / planted[attempt]),
		          "planted " + std::to_string(attempt) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Leftovers, TakenNames,
                         testing::Values(TakenCase{"first_name_taken", 1, 0},
                                         TakenCase{"all_but_the_last_taken", 99, 0},
                                         TakenCase{"every_name_taken", 100, 25}),
                         testing::PrintToStringParamName());

// SIGINT in the middle of a call that the run holds interruptions across:
// it takes effect once the step is over, so the handler never meets a file
// that it does not know, nor forgets one that exists.
struct HeldCase {
	const char *name;
	const char *pause_at;
	void (*setup)(const fs::path &dir);
	std::set<std::string> files;
	bool header = false;
};

void PrintTo(const HeldCase &c, std::ostream *os)
{
	*os << c.name;
}

void directory_under_header_name(const fs::path &dir)
{
	example_input(dir);
	fs::create_directory(dir / header);
}

class HeldStep : public testing::TestWithParam<HeldCase> {};

TEST_P(HeldStep, InterruptionWaitsForIt)
{
	SKIP_WITHOUT_PAUSE_SHIM();
	const HeldCase &c = GetParam();
	TempDir dir;
	Pause pause;
	c.setup(dir.path);
	Running child = start(program_command(), dir.path, {}, pause_environment(pause, c.pause_at));
	give_mark(pause.start);
	bool paused = wait_for_mark(child, pause.paused);
	// Held back, the signal is pending once kill returns: the run may go on.
	bool signalled = paused && kill(child.pid, SIGINT) == 0;
	give_mark(pause.resume);
	Outcome got = finish(child);
	ASSERT_TRUE(signalled) << "the run never reached the pause; status " << got.status << got.out
	                       << got.err;
	EXPECT_EQ(got.status, 128 + SIGINT);
	EXPECT_EQ(listing(dir.path), c.files);
	if (c.header) {
		EXPECT_EQ(read_file(dir.path / header), worked_example_header);
	}
}

INSTANTIATE_TEST_SUITE_P(
	Moments, HeldStep,
	testing::Values(
		// Created and published as one step: the handler removes it.
		HeldCase{"create", "created", example_input, {input}},
		// Renamed and unpublished as one step: the new header stays.
		HeldCase{"rename", "rename", example_input, {input, header}, true},
		// Unpublished and removed as one step, after a failed rename.
		HeldCase{"removal", "unlink", directory_under_header_name, {input, "_SYS_BIN.h/"}}),
	testing::PrintToStringParamName());

// The same signal twice, back to back, as timeout and an interrupted make
// send it to the process and then to its group: the second one must find
// the handler still in place, or it ends the process before the temporary
// header is gone.  Each run is held by the pause shim at its first
// write-back, with the temporary header there and no interruption held, so
// both signals reach a running program; the handler's race with the second
// one is why it is run many times.
TEST(Interruption, SameSignalTwiceLeavesNoFile)
{
	const int runs = 200;
	SKIP_WITHOUT_PAUSE_SHIM();
	int signalled = 0, left = 0;
	for (int i = 0; i < runs; i++) {
		TempDir dir;
		Pause pause;
		example_input(dir.path);
		Running child =
			start(program_command(), dir.path, {}, pause_environment(pause, "write_back"));
		give_mark(pause.start);
		if (wait_for_mark(child, pause.paused))
			signalled += kill(child.pid, SIGTERM) == 0 && kill(child.pid, SIGTERM) == 0;
		give_mark(pause.resume);
		Outcome got = finish(child);
		EXPECT_EQ(got.status, 128 + SIGTERM) << got.err;
		left += listing(dir.path) != input_only;
	}
	ASSERT_EQ(signalled, runs) << "runs that never reached their first write-back";
	EXPECT_EQ(left, 0) << "of " << runs << " runs signalled twice left a file";
}

// The handler's set-up as the system sees it: every interruption caught,
// none reset on delivery, all of them held while the handler runs.
TEST(Interruption, HandlersStayAndHoldEachOther)
{
	SKIP_WITHOUT_STRACE();
	TempDir dir;
	example_input(dir.path);
	Traced traced = traced_run(dir.path, "rt_sigaction");
	ASSERT_EQ(traced.outcome.status, 0);
	for (const char *name : {"SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT"}) {
		SCOPED_TRACE(name);
		const std::string installed = std::string("rt_sigaction(") + name + ", {sa_handler=0x";
		const std::string mask = ", sa_mask=[HUP INT QUIT TERM], sa_flags=";
		int found = 0;
		for (const auto &call : traced.calls) {
			std::size_t flags = call.find(mask);
			if (call.rfind(installed, 0) != 0 || flags == std::string::npos)
				continue;
			found++;
			std::string set = call.substr(flags + mask.size());
			set = set.substr(0, set.find_first_of(",}"));
			EXPECT_EQ(set.find("SA_RESETHAND"), std::string::npos) << call;
			EXPECT_EQ(set.find("SA_NODEFER"), std::string::npos) << call;
		}
		EXPECT_EQ(found, 1) << "no handler, or more than one, holding every interruption";
	}
}

// An image rewritten in place while it is read, its size unchanged: the
// run notices at its end, says so and leaves no header.
TEST(Input, RewrittenWhileReadIsAReadError)
{
	TempDir dir;
	MidRun mid;
	make_sparse(dir.path / input, mid_run_image_size(mid, 64LL << 20));
	start_mid_run(mid, dir.path);
	bool rewritten = false;
	if (reach_mid_run(mid, dir.path)) {
		int fd = open((dir.path / input).c_str(), O_WRONLY);
		rewritten = fd >= 0 && pwrite(fd, "rewritten", 9, 0) == 9;
		if (fd >= 0)
			close(fd);
	}
	go_on(mid);
	Outcome got = finish(mid.child);
	ASSERT_TRUE(rewritten) << "the run ended before the image could be rewritten; status "
	                       << got.status;
	EXPECT_EQ(got.status, 16);
	EXPECT_EQ(got.out, platform_text(read_error));
	EXPECT_EQ(listing(dir.path), input_only);
}

// An image under a write lease, as Samba's oplocks and NFS delegations
// hold them: the run's open waits for the lease to be broken, as any
// reader's does, and then converts the image.
TEST(Input, LeasedImageIsWaitedFor)
{
	if (options().windows)
		GTEST_SKIP() << "a lease is Linux's, and Wine's open does not wait for one";
	TempDir dir;
	example_input(dir.path);
	int fd = open((dir.path / input).c_str(), O_RDONLY);
	ASSERT_GE(fd, 0);
	// The lease's break is announced to its holder with SIGIO, whose
	// default would end the test.
	struct sigaction ignore = {}, previous;
	ignore.sa_handler = SIG_IGN;
	ASSERT_EQ(sigaction(SIGIO, &ignore, &previous), 0);
	if (fcntl(fd, F_SETLEASE, F_WRLCK) != 0) {
		int error = errno;
		close(fd);
		(void)sigaction(SIGIO, &previous, nullptr);
		GTEST_SKIP() << "this file system takes no lease: " << std::strerror(error);
	}
	Running child = start(program_command(), dir.path);
	bool breaking = wait_until(child, std::chrono::seconds(20),
	                           [&] { return fcntl(fd, F_GETLEASE) != F_WRLCK; });
	(void)fcntl(fd, F_SETLEASE, F_UNLCK);
	close(fd);
	(void)sigaction(SIGIO, &previous, nullptr);
	Outcome got = finish(child);
	EXPECT_TRUE(breaking) << "the run never asked for the lease to be broken";
	EXPECT_EQ(got.status, 0) << got.out << got.err;
	EXPECT_EQ(read_file(dir.path / header), worked_example_header);
}

// Sectors written to the block device, from its statistics.
long long sectors_written(const std::string &device)
{
	std::ifstream in("/sys/block/" + fs::path(device).filename().string() + "/stat");
	long long field = 0;
	for (int i = 0; i < 7 && in >> field; i++) {
	}
	return field;
}

// A disk that takes 2 MB/s, through the block-I/O controller: the run hands
// its header to the disk as it writes it (by the time 4 MiB of it exist,
// most of them have reached the disk), and SIGINT ends it by that signal
// with no file left.
TEST(SlowDisk, HeaderReachesTheDiskAsItIsWritten)
{
	const char blkio[] = "/sys/fs/cgroup/blkio";
	if (options().windows || options().emulated)
		GTEST_SKIP() << "Wine and qemu-user hand the writes on as they come";
	if (geteuid() != 0)
		GTEST_SKIP() << "loop devices, mounts and cgroups need root";
	if (!fs::exists(fs::path(blkio) / "blkio.throttle.write_bps_device"))
		GTEST_SKIP() << "no cgroup v1 block-I/O controller at " << blkio;
	TempDir work;
	const fs::path disk = work.path / "disk.img", mounted = work.path / "mounted";
	make_sparse(disk, 256 << 20);
	if (!succeeds("mkfs.ext4 -q -F '" + disk.string() + "'"))
		GTEST_SKIP() << "mkfs.ext4 cannot make a file system here";
	LoopMount mount(disk, mounted);
	if (!mount.mounted)
		GTEST_SKIP() << "a loop device cannot be set up or mounted here";
	const std::string &device = mount.device;
	const fs::path group = fs::path(blkio) / ("drv2h-test-" + std::to_string(getpid()));
	fs::create_directories(group);
	struct stat st = {};
	ASSERT_EQ(stat(device.c_str(), &st), 0);
	{
		std::ofstream limit(group / "blkio.throttle.write_bps_device");
		limit << major(st.st_rdev) << ":" << minor(st.st_rdev) << " 2000000\n";
	}
	write_file(mounted / input, counting_bytes(10 << 20));
	sync();
	long long before = sectors_written(device);

	std::vector<std::string> command = {"sh", "-c",
	                                    "echo $$ > '" + (group / "cgroup.procs").string() +
	                                        "' && exec \"$@\"",
	                                    "sh"};
	for (const auto &word : program_command())
		command.push_back(word);
	Running child = start(command, mounted);
	long long written_back = -1;
	if (wait_until(child, std::chrono::seconds(120),
	               [&] { return largest_header_file(mounted) >= 4 << 20; })) {
		written_back = (sectors_written(device) - before) * 512;
		(void)kill(child.pid, SIGINT);
	}
	Outcome got = finish(child, 120);
	std::set<std::string> files = listing(mounted);
	fs::remove(group);
	ASSERT_GE(written_back, 0) << "the run ended before its header reached 4 MiB; status "
	                           << got.status << got.out << got.err;
	EXPECT_GE(written_back, 2 << 20) << "the header waits in memory for the flush at the end";
	EXPECT_EQ(got.status, 128 + SIGINT);
	files.erase("lost+found/");
	EXPECT_EQ(files, input_only);
}

} // namespace
