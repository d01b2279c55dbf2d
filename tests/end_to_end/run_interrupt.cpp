// Runs that are interrupted: by each signal, at each moment that the run
// holds interruptions across, twice over, and on a slow disk (Ctrl-C
// during the Windows removal is run_removal.cpp's).  Whatever happens, the header's name
// holds no partial header and no temporary file is left.
#include "case_name.h"
#include "run_support.h"
#include "run_trace.h"
#include "worked_example.h"

#include <sys/sysmacros.h>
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
#include <sstream>
#include <string>
#include <vector>

namespace {

struct InterruptCase {
	const char *name;
	int signal;
	// What the Windows program under Wine gives: the status, and whether
	// the temporary header is gone too.  Wine turns SIGINT into a console
	// Ctrl-C; it ends the process outright on the others.
	int windows_status = 0;
	bool windows_cleans_up = false;
	// Ignored by the parent: then the run must go on to the whole header,
	// which it does on an image of 64 MiB, as large as needed to be caught
	// running.
	bool ignored = false;
	// The sparse image's size, when not the usual 256 MiB.
	long long image_size = 0;
	// Why the case cannot be made for the Windows program, if it cannot.
	const char *not_on_windows = nullptr;
	// Sent only to a run that the pause shim holds.
	bool held_only = false;
	// Queued with this value (sigqueue) instead of sent, where not -1.
	int queued_value = -1;
	// Whether a writer opens the image (and closes it) before the signal,
	// breaking the run's lease on it.
	bool lease_broken_first = false;
	// Whether a writer holds the image open from before the run, so that
	// the run is granted no lease at all.
	bool writer_open = false;
};

const char held_only_reason[] =
	"sent only to a native run held by the pause shim: Wine and qemu-user take faults, and "
	"signals such as SIGUSR1, for their own";

const char wine_takes_sigquit[] =
	"Windows has no SIGQUIT, and Wine takes it for itself: it ends the program with status 0, "
	"whatever the parent's disposition";

// The names ctest shows.
DRV2H_CASE_PRINTS_ITS_NAME(InterruptCase)

std::vector<InterruptCase> interrupt_cases()
{
	return {
		{.name = "SIGTERM", .signal = SIGTERM, .windows_status = 128 + SIGTERM},
		{.name = "SIGINT", .signal = SIGINT, .windows_status = windows_ctrl_c_status,
		 .windows_cleans_up = true},
		{.name = "SIGHUP", .signal = SIGHUP, .windows_status = 128 + SIGHUP},
		{.name = "SIGQUIT", .signal = SIGQUIT, .not_on_windows = wine_takes_sigquit},
		{.name = "SIGKILL", .signal = SIGKILL, .windows_status = 128 + SIGKILL},
		{.name = "SIGINT_ignored", .signal = SIGINT, .ignored = true},
		{.name = "SIGTERM_ignored", .signal = SIGTERM, .ignored = true},
		{.name = "SIGHUP_ignored", .signal = SIGHUP, .ignored = true},
		{.name = "SIGQUIT_ignored", .signal = SIGQUIT, .ignored = true,
		 .not_on_windows = wine_takes_sigquit},
		// The other signals that end a process by default, each mid-run.
		{.name = "SIGILL", .signal = SIGILL, .held_only = true},
		{.name = "SIGTRAP", .signal = SIGTRAP, .held_only = true},
		{.name = "SIGABRT", .signal = SIGABRT, .held_only = true},
		{.name = "SIGBUS", .signal = SIGBUS, .held_only = true},
		{.name = "SIGFPE", .signal = SIGFPE, .held_only = true},
		{.name = "SIGUSR1", .signal = SIGUSR1, .held_only = true},
		{.name = "SIGSEGV", .signal = SIGSEGV, .held_only = true},
		{.name = "SIGUSR2", .signal = SIGUSR2, .held_only = true},
		{.name = "SIGALRM", .signal = SIGALRM, .held_only = true},
		{.name = "SIGSTKFLT", .signal = SIGSTKFLT, .held_only = true},
		{.name = "SIGXCPU", .signal = SIGXCPU, .held_only = true},
		{.name = "SIGVTALRM", .signal = SIGVTALRM, .held_only = true},
		{.name = "SIGPROF", .signal = SIGPROF, .held_only = true},
		{.name = "SIGIO", .signal = SIGIO, .held_only = true},
		{.name = "SIGPWR", .signal = SIGPWR, .held_only = true},
		{.name = "SIGSYS", .signal = SIGSYS, .held_only = true},
		// The real-time ones, whose range the C library gives as it runs.
		{.name = "SIGRTMIN", .signal = SIGRTMIN, .held_only = true},
		{.name = "SIGRTMIN_1", .signal = SIGRTMIN + 1, .held_only = true},
		{.name = "SIGRTMAX", .signal = SIGRTMAX, .held_only = true},
		// SIGIO, which also tells the run of its lease's break, queued by
		// another process with a value that reads as the descriptor of the
		// image under the lease: an interruption all the same.
		{.name = "SIGIO_queued_as_if_for_the_image", .signal = SIGIO, .held_only = true,
		 .queued_value = 3},
		// And sent once the lease is broken and let go: no break is coming
		// any more, and the signal is an interruption like the others.
		{.name = "SIGIO_after_the_lease_is_broken", .signal = SIGIO, .held_only = true,
		 .lease_broken_first = true},
		{.name = "SIGIO_where_no_lease_is_granted", .signal = SIGIO, .held_only = true,
		 .writer_open = true},
		{.name = "SIGUSR1_ignored", .signal = SIGUSR1, .ignored = true, .held_only = true},
		// Early in a run near the largest image: the image streams, so the
		// temporary header is there at once.
		{.name = "SIGINT_early_in_a_1900_MiB_run", .signal = SIGINT,
		 .windows_status = windows_ctrl_c_status, .windows_cleans_up = true,
		 .image_size = 1900LL << 20},
	};
}

class Interrupt : public testing::TestWithParam<InterruptCase> {};

// Mid-run (see MidRun): where the run cannot be held, a sparse image of
// 256 MiB makes a header of 1.1 GB, about a second of writing (64 MiB where
// the run must then finish).
TEST_P(Interrupt, LeavesNoHeader)
{
	const InterruptCase &c = GetParam();
	MidRun mid;
	const long long image_size = c.image_size != 0 ? c.image_size
	                             : mid_run_image_size(mid, c.ignored ? 64LL << 20 : 256LL << 20);
	TempDir dir;
	make_sparse(dir.path / input, image_size);
	stale_header(dir.path);
	std::string before = fingerprint(dir.path / input);

	Limits limits;
	limits.interruptions_ignored = c.ignored;
	const int writer = c.writer_open ? open((dir.path / input).c_str(), O_WRONLY) : -1;
	start_mid_run(mid, dir.path, limits);
	const auto signal_it = [&] {
		if (c.lease_broken_first) {
			int writer = open_without_waiting_for_the_run(dir.path / input);
			if (writer < 0)
				return false;
			close(writer);
		}
		if (c.queued_value < 0)
			return kill(mid.child.pid, c.signal) == 0;
		sigval value = {};
		value.sival_int = c.queued_value;
		return sigqueue(mid.child.pid, c.signal, value) == 0;
	};
	bool caught = reach_mid_run(mid, dir.path) && signal_it();
	go_on(mid);
	Outcome got = finish(mid.child);
	if (writer >= 0)
		close(writer);
	ASSERT_TRUE(caught) << "the run ended, or wrote nothing, before it could be signalled; status "
	                    << got.status << got.err;

	if (c.ignored) {
		EXPECT_EQ(got.status, 0) << got.out << got.err;
		TempDir reference;
		make_sparse(reference.path / input, image_size);
		Outcome uninterrupted = run(program_command(), reference.path);
		ASSERT_EQ(uninterrupted.status, 0);
		EXPECT_TRUE(same_contents(dir.path / header, reference.path / header))
			<< "the header differs from an uninterrupted run's";
		EXPECT_EQ(listing(dir.path), converted);
		return;
	}
	bool cleans_up = c.signal != SIGKILL && (!options().windows || c.windows_cleans_up);
	EXPECT_EQ(got.status, options().windows ? c.windows_status : 128 + c.signal);
	EXPECT_EQ(got.out, "");
	std::set<std::string> files = listing(dir.path);
	EXPECT_EQ(files.count(header), 0u) << "a header is left under its name";
	if (cleans_up) {
		EXPECT_EQ(files, input_only);
	}
	EXPECT_EQ(fingerprint(dir.path / input), before);
}

std::string why_left_out(const InterruptCase &c)
{
	if (options().windows && c.not_on_windows != nullptr)
		return c.not_on_windows;
	if (c.ignored && c.signal == SIGINT && options().windows)
		return "Wine installs its own SIGINT handler, so a SIGINT that the parent ignores still "
		       "reaches the program as a console Ctrl-C";
	if (c.held_only && !preload_unusable(options().pause_shim).empty())
		return held_only_reason;
	return "";
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupt,
                         testing::ValuesIn(leave_out_rows("Signals/Interrupt.LeavesNoHeader",
                                                          interrupt_cases(), why_left_out)),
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
	int signal = SIGINT;
};

DRV2H_CASE_PRINTS_ITS_NAME(HeldCase)

class HeldStep : public testing::TestWithParam<HeldCase> {};

LEAVE_OUT_WHERE("Moments/HeldStep.*", preload_unusable(options().pause_shim));

TEST_P(HeldStep, InterruptionWaitsForIt)
{
	const HeldCase &c = GetParam();
	TempDir dir;
	Pause pause;
	c.setup(dir.path);
	Running child = start(program_command(), dir.path, {}, pause_environment(pause, c.pause_at));
	give_mark(pause.start);
	bool paused = wait_for_mark(child, pause.paused);
	// Held back, the signal is pending once kill returns: the run may go on.
	bool signalled = paused && kill(child.pid, c.signal) == 0;
	give_mark(pause.resume);
	Outcome got = finish(child);
	ASSERT_TRUE(signalled) << "the run never reached the pause; status " << got.status << got.out
	                       << got.err;
	EXPECT_EQ(got.status, 128 + c.signal);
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
		// SIGIO there, once the check has let the image's lease go: no
		// break is coming any more, and it is an interruption.
		HeldCase{"rename_SIGIO_after_the_check", "rename", example_input, {input, header}, true,
		         SIGIO},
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
LEAVE_OUT_WHERE("Interruption.SameSignalTwiceLeavesNoFile", preload_unusable(options().pause_shim));

TEST(Interruption, SameSignalTwiceLeavesNoFile)
{
	const int runs = 200;
	for (int i = 0; i < runs; i++) {
		SCOPED_TRACE("run " + std::to_string(i + 1));
		TempDir dir;
		Pause pause;
		// A block of text of many pages, which the run hands to the disk.
		write_file(dir.path / input, counting_bytes(1 << 16));
		Running child =
			start(program_command(), dir.path, {}, pause_environment(pause, "write_back"));
		give_mark(pause.start);
		bool signalled = wait_for_mark(child, pause.paused) && kill(child.pid, SIGTERM) == 0 &&
		                 kill(child.pid, SIGTERM) == 0;
		give_mark(pause.resume);
		// A run of this image ends at once once signalled; one whose
		// handler runs again and again is given up on sooner than the
		// usual deadline, over its 200 runs.
		const int signalled_run_timeout_s = 20;
		Outcome got = finish(child, signalled_run_timeout_s);
		// The first run that goes wrong ends the case.
		ASSERT_TRUE(signalled) << "the run never reached its first write-back; status "
		                       << got.status << got.err;
		ASSERT_EQ(got.status, 128 + SIGTERM) << got.err;
		ASSERT_EQ(listing(dir.path), input_only) << "a file is left";
	}
}

// A signal before the old header is removed ends the run with the old
// header still there: the run has made nothing of its own yet.
LEAVE_OUT_WHERE("Interruption.BeforeTheRemovalKeepsTheOldHeader", preload_unusable(options().pause_shim));

TEST(Interruption, BeforeTheRemovalKeepsTheOldHeader)
{
	TempDir dir;
	Pause pause;
	example_input(dir.path);
	stale_header(dir.path);
	Running child = start(program_command(), dir.path, {}, pause_environment(pause, "old_header"));
	give_mark(pause.start);
	bool signalled = wait_for_mark(child, pause.paused) && kill(child.pid, SIGTERM) == 0;
	give_mark(pause.resume);
	Outcome got = finish(child);
	ASSERT_TRUE(signalled) << "the run never reached the removal; status " << got.status
	                       << got.err;
	EXPECT_EQ(got.status, 128 + SIGTERM);
	EXPECT_EQ(listing(dir.path), converted);
	EXPECT_EQ(read_file(dir.path / header), stale_header_bytes);
}

// The handler's set-up as the system sees it: every interruption caught,
// none reset on delivery, all of them held while the handler runs.
LEAVE_OUT_WHERE("Interruption.HandlersStayAndHoldEachOther", strace_watches_the_launcher());

TEST(Interruption, HandlersStayAndHoldEachOther)
{
	SKIP_WITHOUT_STRACE();
	TempDir dir;
	example_input(dir.path);
	Traced traced = traced_run(dir.path, "rt_sigaction");
	ASSERT_EQ(traced.outcome.status, 0);
	for (const CaughtSignal &caught : caught_signals) {
		SCOPED_TRACE(caught.name);
		const std::string installed =
			std::string("rt_sigaction(SIG") + caught.name + ", {sa_handler=0x";
		const std::string mask = ", sa_mask=" + strace_signal_set() + ", sa_flags=";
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

// A file planted under the run's first temporary name, and SIGINT while
// the run steps past it: the handler removes only the run's own file.
LEAVE_OUT_WHERE("Interruption.LeavesAPlantedFile", preload_unusable({options().pause_shim, options().fault_shim}));

TEST(Interruption, LeavesAPlantedFile)
{
	const std::string planted_bytes = "another process's file\n";
	Pause pause;
	SameDrawsSetup same;
	same.environment = pause_environment(pause, "taken");
	set_up_same_draws(same, 1, planted_bytes.c_str());
	if (!same.unusable.empty())
		GTEST_SKIP() << same.unusable;
	const TempDir &dir = same.dir;
	const std::string &planted = same.name;
	Running child = start(program_command(), dir.path, {}, same.environment);
	give_mark(pause.start);
	// Held back, the signal is pending once kill returns: the run may go on.
	bool signalled = wait_for_mark(child, pause.paused) && kill(child.pid, SIGINT) == 0;
	give_mark(pause.resume);
	Outcome got = finish(child);
	ASSERT_TRUE(signalled) << "the run never stepped past the planted name; status " << got.status
	                       << got.out << got.err;
	EXPECT_EQ(got.status, 128 + SIGINT);
	EXPECT_EQ(read_file(dir.path / planted), planted_bytes);
	EXPECT_EQ(listing(dir.path), (std::set<std::string>{input, planted}));
}

// Once the run has let go of its temporary name (renamed onto the header,
// or removed after a failed flush), another process may make a file under
// it, as the name was in the directory's listing; an interruption then
// ends the run and leaves that file be.
struct LetGoCase {
	const char *name;
	const char *pause_at;
	const char *fault;
	bool header_left;
};

DRV2H_CASE_PRINTS_ITS_NAME(LetGoCase)

class NameLetGo : public testing::TestWithParam<LetGoCase> {};

LEAVE_OUT_WHERE("Interruption/NameLetGo.*", preload_unusable({options().pause_shim, options().fault_shim}));

TEST_P(NameLetGo, ItsNextFileIsLeft)
{
	const LetGoCase &c = GetParam();
	Pause pause;
	SameDrawsSetup same;
	same.environment = pause_environment(pause, c.pause_at);
	set_up_same_draws(same, 1000);
	if (!same.unusable.empty())
		GTEST_SKIP() << same.unusable;
	const TempDir &dir = same.dir;
	const std::string &name = same.name;
	Environment &environment = same.environment;
	if (c.fault != nullptr)
		environment.emplace_back("DRV2H_TEST_FAIL", c.fault);
	Running child = start(program_command(), dir.path, {}, environment);
	give_mark(pause.start);
	const std::string other_bytes = "another process's file\n";
	// Held back or not, the signal is pending once kill returns.
	bool signalled = wait_for_mark(child, pause.paused) && !fs::exists(dir.path / name) &&
	                 (write_file(dir.path / name, other_bytes), kill(child.pid, SIGINT) == 0);
	give_mark(pause.resume);
	Outcome got = finish(child);
	ASSERT_TRUE(signalled) << "the run was not held once its name was let go; status "
	                       << got.status << got.out << got.err;
	EXPECT_EQ(got.status, 128 + SIGINT) << got.out << got.err;
	EXPECT_EQ(read_file(dir.path / name), other_bytes) << "the other process's file was removed";
	std::set<std::string> files = {input, name};
	if (c.header_left) {
		files.insert(header);
		EXPECT_EQ(read_file(dir.path / header), worked_example_header);
	}
	EXPECT_EQ(listing(dir.path), files);
}

INSTANTIATE_TEST_SUITE_P(Interruption, NameLetGo,
                         testing::Values(LetGoCase{"after_the_rename", "renamed", nullptr, true},
                                         LetGoCase{"after_the_removal", "unlinked", "fsync",
                                                   false}),
                         testing::PrintToStringParamName());

// Sectors written to the block device, from its statistics.
long long sectors_written(const std::string &device)
{
	std::ifstream in("/sys/block/" + fs::path(device).filename().string() + "/stat");
	long long field = 0;
	for (int i = 0; i < 7 && in >> field; i++) {
	}
	return field;
}

// The write-back against a simulated disk (tests/shims/disk_shim.cpp), in the
// shim's own time, so that what the run leaves in flight, which an
// interruption must wait for, is told exactly on any machine.  It is
// never more than what the disk took at once and then writes in a quarter
// of a second, or 512 KiB, whichever is more, and one block's text
// besides; once what the cache took has drained and the disk has written
// at its own rate for a second, no more than it writes in a quarter of a
// second, or 512 KiB.  A disk slower than the text has 512 KiB in flight
// before it is waited for, and a wait leaves it as much; if it is faster
// than 2 MB a second it is kept busy: at least half of its quarter second
// is in flight, and left it by a wait.  A disk faster than the text is
// hardly waited for at all: one block in sixteen at the most, at the
// start, before it has been seen to write.
struct DiskCase {
	const char *name;
	long long rate;  // bytes a second
	long long cache; // bytes taken at once
	bool faster_than_the_text;
};

DRV2H_CASE_PRINTS_ITS_NAME(DiskCase)

class Simulated : public testing::TestWithParam<DiskCase> {};

LEAVE_OUT_WHERE("SlowDisk/Simulated.*", preload_unusable(options().disk_shim));

TEST_P(Simulated, InFlightIsWhatTheDiskWritesInAQuarterSecond)
{
	const DiskCase &c = GetParam();
	const long long least_in_flight = 512 << 10;
	const long long quarter_second_ns = 250000000;
	const long long block_bytes = 64 << 10;
	// A block's text: four characters a byte, with the line ends.
	const long long block_text = 300 << 10;
	const long long blocks_a_wait = 16;
	TempDir dir, control;
	const std::string image = counting_bytes(16 << 20);
	write_file(dir.path / input, image);
	const fs::path log = control.path / "disk.log";
	Environment environment = {
		{"DRV2H_TEST_DISK", std::to_string(c.rate) + " " + std::to_string(c.cache)},
		{"DRV2H_TEST_DISK_LOG", log.string()}};
	preload(environment, options().disk_shim);
	Outcome got = run(program_command(), dir.path, {}, 120, environment);
	ASSERT_EQ(got.status, 0) << got.out << got.err;
	EXPECT_TRUE(read_file(dir.path / header) == expected_header(image)) << "the header is not exact";
	std::map<std::string, long long> said;
	{
		std::istringstream words(read_file(log));
		std::string name;
		long long value = 0;
		while (words >> name >> value)
			said[name] = value;
	}
	ASSERT_EQ(said.size(), 5u) << read_file(log);
	const long long waits = said["waits"], in_flight = said["in_flight"],
	                settled = said["settled_in_flight"], after_wait = said["settled_after_wait"],
	                cachestats = said["cachestats"];
	SCOPED_TRACE(read_file(log));
	const long long quarter_second = c.rate * quarter_second_ns / 1000000000;
	EXPECT_LE(in_flight, std::max(c.cache + quarter_second, least_in_flight) + block_text);
	EXPECT_LE(settled, std::max(quarter_second, least_in_flight) + block_text);
	// Each block asks where the disk has got once, and once more for each
	// mebibyte it finds written back: its cost follows what it looks at.
	const long long blocks = static_cast<long long>(image.size()) / block_bytes;
	const long long text_mib = blocks * block_text / (1 << 20) + 1;
	EXPECT_LE(cachestats, blocks + text_mib) << "the disk is asked about too little at a time";
	if (c.faster_than_the_text) {
		EXPECT_LE(waits, blocks / blocks_a_wait) << "a disk faster than the text is waited for";
	} else {
		EXPECT_GE(in_flight, least_in_flight) << "the disk is waited for too soon";
		EXPECT_GE(after_wait, least_in_flight) << "a wait leaves the disk too little to do";
		if (quarter_second > least_in_flight) {
			EXPECT_GE(settled, quarter_second * 3 / 4) << "the disk is not kept busy";
			EXPECT_GE(after_wait, quarter_second * 3 / 4) << "a wait leaves the disk too little to do";
		}
	}
}

INSTANTIATE_TEST_SUITE_P(
	SlowDisk, Simulated,
	testing::Values(DiskCase{"faster_than_the_text", 4000LL * 1000 * 1000, 0, true},
	                DiskCase{"of_100_kB_a_second", 100LL * 1000, 0, false},
	                DiskCase{"of_2_MB_a_second", 2LL * 1000 * 1000, 0, false},
	                DiskCase{"of_50_MB_a_second", 50LL * 1000 * 1000, 0, false},
	                DiskCase{"of_2_MB_a_second_behind_a_4_MiB_cache", 2LL * 1000 * 1000, 4 << 20,
	                         false}),
	testing::PrintToStringParamName());

LEAVE_OUT_WHERE("SlowDisk.HeaderReachesTheDiskAsItIsWritten",
                options().windows || options().emulated
                        ? "Wine and qemu-user hand the writes on as they come"
                        : "");

// A disk that takes 2 MB/s, through the block-I/O controller: the run hands
// its header to the disk as it writes it (by the time 4 MiB of it exist,
// most of them have reached the disk), and SIGINT ends it by that signal
// with no file left.
TEST(SlowDisk, HeaderReachesTheDiskAsItIsWritten)
{
	const char blkio[] = "/sys/fs/cgroup/blkio";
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
		GTEST_SKIP() << mount.why;
	const std::string &device = mount.device;
	const fs::path group = fs::path(blkio) / (test_name_prefix() + std::to_string(getpid()));
	fs::create_directories(group);
	leave_cgroup_to_janitor(group);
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
