// What only the system sees of a run: its calls, one by one, watched with
// strace, and the descriptors it starts with.
#include "run_support.h"
#include "run_trace.h"
#include "worked_example.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

std::string held_call()
{
	return "rt_sigprocmask(SIG_BLOCK, " + strace_signal_set() + ", ";
}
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
	       calls[static_cast<std::size_t>(before)].rfind(held_call(), 0) == 0 &&
	       calls[static_cast<std::size_t>(after)].rfind(released, 0) == 0;
}

// A run of 17 blocks, the last of five bytes: one read and one write a
// block, the first block read before the header is created, each block's
// whole pages handed to the disk as it is written and never waited for at
// once, then
// the flush, the rename and the directory's flush, with the interruptions
// held around the create and the rename.
LEAVE_OUT_WHERE("SystemCalls.*", strace_watches_the_launcher());

TEST(SystemCalls, ARunAsItsStepsSayIt)
{
	SKIP_WITHOUT_STRACE();
	const int blocks = 17;
	TempDir dir;
	std::string image = counting_bytes(16 * 65536 + 5);
	write_file(dir.path / input, image);
	Traced traced = traced_run(dir.path, run_calls);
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

	// Each block's write-back is started as it is written, and a wait for
	// earlier ones never reaches the block just started: the run waits
	// only for what is behind it.
	const std::string write_back = "sync_file_range(" + std::to_string(out) + ", ";
	const std::string started_flags = ", SYNC_FILE_RANGE_WRITE) = 0";
	// Whole pages only, so that no page started is written to again.
	const long long page = sysconf(_SC_PAGESIZE);
	int started = 0, waits_too_far = 0;
	long long last_started = -1;
	for (int at = find_call(calls, write_back); at >= 0; at = find_call(calls, write_back, at + 1)) {
		const std::string &call = calls[static_cast<std::size_t>(at)];
		long long offset = 0, size = 0;
		ASSERT_EQ(std::sscanf(call.c_str() + write_back.size(), "%lld, %lld", &offset, &size), 2)
			<< call;
		if (call.find(started_flags) != std::string::npos) {
			EXPECT_GT(offset, last_started) << "a block started twice: " << call;
			EXPECT_EQ(offset % page, 0) << "a start within a page: " << call;
			EXPECT_EQ(size % page, 0) << "a start of part of a page: " << call;
			last_started = offset;
			started++;
		} else if (offset + size > last_started) {
			waits_too_far++;
		}
	}
	// The last block's few bytes fill no page of their own: the flush at
	// the end takes them.
	EXPECT_EQ(started, blocks - 1) << "each block's write-back started as it is written";
	EXPECT_EQ(waits_too_far, 0) << "a wait reaches the block just written";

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
	// The digest's keys are drawn whole, in one draw: the chunk key's 64
	// words and the polynomial key's one, 520 bytes.
	const std::string whole_draw = ", 520, GRND_NONBLOCK) = 520";
	EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
	                        [&](const std::string &call) {
		                        return call.rfind("getrandom(", 0) == 0 &&
		                               call.find(whole_draw) != std::string::npos;
	                        }),
	          1)
		<< "no draw of the digest's 520 bytes of keys";
}

// On a file system that can be written past the kernel's view of it (an
// overlay, whose lower layer may change under it; NFS, SMB and FUSE
// alike), no lease is asked for, however one would be granted, and the run
// reads the image again: a read of each block, twice.
TEST(SystemCalls, OnAnOverlayTheImageIsReadAgain)
{
	SKIP_WITHOUT_STRACE();
	if (!options().own_mount_namespace)
		GTEST_SKIP() << "the harness has no mount namespace of its own, which would end a mount "
		                "with it";
	const int blocks = 17;
	TempDir work;
	const fs::path lower = work.path / "lower", upper = work.path / "upper",
	               scratch = work.path / "work", merged = work.path / "merged";
	for (const fs::path &dir : {lower, upper, scratch, merged})
		fs::create_directories(dir);
	if (!succeeds("mount -t overlay overlay -o 'lowerdir=" + lower.string() + ",upperdir=" +
	              upper.string() + ",workdir=" + scratch.string() + "' '" + merged.string() + "'"))
		GTEST_SKIP() << "an overlay cannot be mounted here";
	const std::string image = counting_bytes(16 * 65536 + 5);
	write_file(merged / input, image);
	Traced traced = traced_run(merged, std::string(run_calls) + ",fcntl");
	(void)succeeds("umount '" + merged.string() + "'");
	ASSERT_EQ(traced.outcome.status, 0) << traced.outcome.out << traced.outcome.err;
	const auto &calls = traced.calls;
	const int in = descriptor_of(calls, input);
	ASSERT_GE(in, 0);
	const int opened = find_call(calls, "openat(AT_FDCWD, \"drv.sys\"");
	EXPECT_EQ(count_calls(calls, "read(" + std::to_string(in) + ", ", opened), 2 * blocks);
	EXPECT_EQ(count_calls(calls, "fcntl(" + std::to_string(in) + ", F_SETLEASE, F_RDLCK"), 0)
		<< "a lease was asked for on an overlay";
}

// A create that fails for another reason than a taken name (nobody in a
// read-only directory) is not tried under the other names.
TEST(SystemCalls, RefusedCreateIsNotRetried)
{
	SKIP_WITHOUT_STRACE();
	const bool reachable_by_nobody = true;
	TempDir dir(reachable_by_nobody), program_dir(reachable_by_nobody), log_dir(reachable_by_nobody);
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

// A self-test of the harness: the program starts with standard input,
// output and error only, none of the harness's descriptors, nor any it
// inherited, leaking into the run, so that what the case below sees
// beyond them is the program's own.
LEAVE_OUT_WHERE("Descriptors.*", preload_unusable(options().pause_shim));

TEST(Descriptors, HarnessStartsTheProgramWithTheStandardThreeOnly)
{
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

// Held mid-run, with the image and its temporary header open, every
// descriptor the program has opened beyond the standard three is
// close-on-exec, so that no program started beside it (an editor, a
// build's next step run from a handler) inherits them.
TEST(Descriptors, EveryOneTheProgramOpensIsCloseOnExec)
{
	TempDir dir;
	MidRun mid;
	write_file(dir.path / input, counting_bytes(4 << 16));
	start_mid_run(mid, dir.path);
	// Each descriptor's target, and whether it is close-on-exec.
	std::map<std::string, bool> close_on_exec;
	bool paused = reach_mid_run(mid, dir.path);
	if (paused) {
		const fs::path process = "/proc/" + std::to_string(mid.child.pid);
		for (const auto &entry : fs::directory_iterator(process / "fd")) {
			const std::string fd = entry.path().filename().string();
			if (fd == "0" || fd == "1" || fd == "2")
				continue;
			std::ifstream info(process / "fdinfo" / fd);
			std::string field;
			unsigned long flags = 0;
			while (info >> field && field != "flags:") {
			}
			info >> std::oct >> flags;
			close_on_exec[fs::read_symlink(entry.path()).filename().string()] =
				(flags & O_CLOEXEC) != 0;
		}
	}
	go_on(mid);
	Outcome got = finish(mid.child);
	ASSERT_TRUE(paused) << "the run was not held mid-way; status " << got.status << got.err;
	EXPECT_EQ(got.status, 0) << got.out << got.err;
	ASSERT_EQ(close_on_exec.size(), 2u) << "the image and the temporary header, and no other";
	for (const auto &[target, cloexec] : close_on_exec)
		EXPECT_TRUE(cloexec) << target << " is inherited by a program the run might start";
}

} // namespace
