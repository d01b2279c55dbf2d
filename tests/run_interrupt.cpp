// Runs that are interrupted, that overlap, that crash, or that meet a
// limit: whatever happens, the header's name holds no partial header.

#include "run_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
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
};

const char wine_takes_sigquit[] =
	"Windows has no SIGQUIT, and Wine takes it for itself: it ends the program with status 0, "
	"whatever the parent's disposition";

// The names ctest shows.
void PrintTo(const InterruptCase &c, std::ostream *os)
{
	*os << c.name;
}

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
	if (options().windows && c.not_on_windows != nullptr)
		GTEST_SKIP() << c.not_on_windows;
	if (c.ignored && c.signal == SIGINT && options().windows)
		GTEST_SKIP() << "Wine installs its own SIGINT handler, so a SIGINT that the parent "
		                "ignores still reaches the program as a console Ctrl-C";
	MidRun mid;
	const long long image_size = c.image_size != 0 ? c.image_size
	                             : mid_run_image_size(mid, c.ignored ? 64LL << 20 : 256LL << 20);
	TempDir dir;
	make_sparse(dir.path / input, image_size);
	stale_header(dir.path);
	std::string before = fingerprint(dir.path / input);

	Limits limits;
	limits.interruptions_ignored = c.ignored;
	start_mid_run(mid, dir.path, limits);
	bool caught = reach_mid_run(mid, dir.path) && kill(mid.child.pid, c.signal) == 0;
	go_on(mid);
	Outcome got = finish(mid.child);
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

INSTANTIATE_TEST_SUITE_P(Signals, Interrupt, testing::ValuesIn(interrupt_cases()),
                         testing::PrintToStringParamName());

// Four runs at once in one directory, the header's name read over and over
// while they run: it may be absent, but whenever it is there it holds the
// whole header.
TEST(Overlap, FourRunsNeverShowAPartialHeader)
{
	const int run_count = 4;
	TempDir dir;
	std::string image = counting_bytes(4 << 20);
	write_file(dir.path / input, image);
	const std::string expected = expected_header(image);

	std::vector<Running> children;
	for (int i = 0; i < run_count; i++)
		children.push_back(start(program_command(), dir.path));
	int reads = 0, partial = 0;
	for (;;) {
		bool all_ended = true;
		for (auto &child : children)
			all_ended = has_ended(child) && all_ended;
		if (all_ended)
			break;
		std::ifstream in(dir.path / header, std::ios::binary);
		if (!in)
			continue;
		std::string seen(std::istreambuf_iterator<char>(in), {});
		reads++;
		if (seen != expected)
			partial++;
	}
	for (auto &child : children) {
		Outcome got = finish(child);
		EXPECT_EQ(got.status, 0) << got.out << got.err;
		EXPECT_EQ(got.out, "");
	}
	EXPECT_GT(reads, 0) << "the name never held a header while the runs went on";
	EXPECT_EQ(partial, 0) << "of " << reads << " reads of the name while the runs went on";
	EXPECT_TRUE(read_file(dir.path / header) == expected) << "the header is not exact";
	EXPECT_EQ(listing(dir.path), converted);
}

// A file planted under the run's first temporary name, and SIGINT while
// the run steps past it: the handler removes only the run's own file.
TEST(TakenName, InterruptionLeavesAPlantedFile)
{
	std::string why = preload_unusable(options().pause_shim);
	if (!why.empty())
		GTEST_SKIP() << why;
	TempDir dir;
	Pause pause;
	example_input(dir.path);
	Running child = start(program_command(), dir.path, {}, pause_environment(pause, "taken"));
	const std::string planted = std::string(header) + "." + std::to_string(child.pid) + ".0.tmp";
	const std::string planted_bytes = "another process's file\n";
	write_file(dir.path / planted, planted_bytes);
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

// What a file of /proc holds, or nothing once its process has gone, which
// makes the read itself fail.
std::string read_proc_file(const fs::path &path)
{
	std::string bytes;
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return bytes;
	char buf[4096];
	for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
		bytes.append(buf, static_cast<std::size_t>(n));
	close(fd);
	return bytes;
}

// The command interpreter that the Windows program started in dir for its
// removal command, or -1, and its command line, its arguments joined by
// blanks: Wine gives it the command line it was handed.
pid_t removal_interpreter(const fs::path &dir, std::string *command_line_seen = nullptr)
{
	std::error_code ec;
	for (const auto &entry : fs::directory_iterator("/proc", ec)) {
		const std::string pid = entry.path().filename().string();
		if (pid.find_first_not_of("0123456789") != std::string::npos)
			continue;
		std::string command_line = read_proc_file(entry.path() / "cmdline");
		std::replace(command_line.begin(), command_line.end(), '\0', ' ');
		if (command_line.find("del /q _SYS_BIN.h") == std::string::npos)
			continue;
		if (fs::read_symlink(entry.path() / "cwd", ec) != dir)
			continue;
		while (!command_line.empty() && command_line.back() == ' ')
			command_line.pop_back();
		if (command_line_seen != nullptr)
			*command_line_seen = command_line;
		return static_cast<pid_t>(std::stol(pid));
	}
	return -1;
}

// Ctrl-C while del runs: the run waits for the command to return and ends
// with STATUS_CONTROL_C_EXIT, so no interpreter of it outlives it to delete
// a header later.  The interpreter runs for a few tens of milliseconds, so
// the signal comes as soon as it is seen; a run where it is not seen in
// time is tried again.
TEST(Removal, CtrlCWaitsForTheInterpreter)
{
	if (!options().windows)
		GTEST_SKIP() << "only the Windows program hands its removal to an interpreter";
	const int attempts = 20;
	for (int attempt = 0; attempt < attempts; attempt++) {
		TempDir dir;
		example_input(dir.path);
		stale_header(dir.path);
		Running child = start(program_command(), dir.path);
		bool seen = false;
		while (!seen && !has_ended(child))
			seen = removal_interpreter(dir.path) >= 0;
		if (!seen) {
			(void)finish(child);
			continue;
		}
		ASSERT_EQ(kill(child.pid, SIGINT), 0);
		Outcome got = finish(child);
		bool interpreter_left = removal_interpreter(dir.path) >= 0;
		std::set<std::string> files = listing(dir.path);
		EXPECT_EQ(got.status, windows_ctrl_c_status);
		EXPECT_FALSE(interpreter_left) << "the command interpreter outlived the run";
		EXPECT_EQ(files, input_only) << "the old header outlived the run";
		return;
	}
	FAIL() << "the removal command was not seen running in " << attempts << " runs";
}

// The removal's interpreter starts with /d before /c, so that the user's
// AutoRun commands (which may change its directory) do not run first.
// Wine's cmd ignores AutoRun, so the command line is what can be checked:
// Wine hands it to the interpreter's process.
TEST(Removal, InterpreterSkipsAutoRun)
{
	if (!options().windows)
		GTEST_SKIP() << "only the Windows program hands its removal to an interpreter";
	const int attempts = 20;
	for (int attempt = 0; attempt < attempts; attempt++) {
		TempDir dir;
		example_input(dir.path);
		stale_header(dir.path);
		Running child = start(program_command(), dir.path);
		std::string command_line;
		while (command_line.empty() && !has_ended(child))
			(void)removal_interpreter(dir.path, &command_line);
		Outcome got = finish(child);
		if (command_line.empty())
			continue;
		std::size_t no_autorun = command_line.find(" /d "), run = command_line.find(" /c ");
		EXPECT_NE(no_autorun, std::string::npos) << command_line;
		EXPECT_LT(no_autorun, run) << command_line;
		const std::string command = "del /q _SYS_BIN.h";
		EXPECT_EQ(command_line.substr(command_line.size() - std::min(command_line.size(),
		                                                             command.size())),
		          command)
			<< command_line;
		EXPECT_EQ(got.status, 0) << got.out << got.err;
		return;
	}
	FAIL() << "the removal command was not seen running in " << attempts << " runs";
}

// Leftovers under the first temporary name of every process id Wine gives
// (multiples of 4 up to 8192): the run steps past its own, leaves every
// one as it was, and writes the exact header.
TEST(TakenName, EveryFirstNameWineCanGiveIsSteppedPast)
{
	if (!options().windows)
		GTEST_SKIP() << "the POSIX suites plant the run's own names through the pause shim";
	TempDir dir;
	std::string image = counting_bytes(1 << 20);
	write_file(dir.path / input, image);
	std::set<std::string> planted;
	for (int pid = 4; pid <= 8192; pid += 4) {
		std::string name = std::string(header) + "." + std::to_string(pid) + ".0.tmp";
		write_file(dir.path / name, name);
		planted.insert(name);
	}
	Outcome got = run(program_command(), dir.path);
	EXPECT_EQ(got.status, 0) << got.out << got.err;
	EXPECT_TRUE(read_file(dir.path / header) == expected_header(image)) << "the header is not exact";
	std::set<std::string> files = planted;
	files.insert({input, header});
	EXPECT_EQ(listing(dir.path), files);
	int changed = 0;
	for (const auto &name : planted)
		changed += read_file(dir.path / name) != name;
	EXPECT_EQ(changed, 0) << "planted files overwritten";
}

// The image streams through a block of its own: a 32 MiB image converts
// under an address-space limit of 16 MiB, to the header an unlimited run
// writes.
TEST(Memory, LargeImageUnderASmallAddressSpace)
{
	if (options().windows || options().emulated)
		GTEST_SKIP() << "Wine and qemu-user reserve more address space than the limit";
	if (options().sanitized)
		GTEST_SKIP() << "AddressSanitizer cannot start under an address-space limit";
	const long long image_size = 32LL << 20;
	TempDir dir, reference;
	make_sparse(dir.path / input, image_size);
	make_sparse(reference.path / input, image_size);
	Limits limits;
	limits.address_space = 16LL << 20;
	Outcome got = run(program_command(), dir.path, limits);
	EXPECT_EQ(got.status, 0) << got.out << got.err;
	ASSERT_EQ(run(program_command(), reference.path).status, 0);
	EXPECT_TRUE(same_contents(dir.path / header, reference.path / header))
		<< "the header differs from an unlimited run's";
	EXPECT_EQ(listing(dir.path), converted);
}

// An image that shrinks while it is read: the run reads short of the size it
// measured, says so, and leaves no header.
TEST(Input, ShrinkingWhileReadIsAReadError)
{
	TempDir dir;
	MidRun mid;
	make_sparse(dir.path / input, mid_run_image_size(mid, 512LL << 20));
	start_mid_run(mid, dir.path);
	bool shrunk = reach_mid_run(mid, dir.path) && truncate((dir.path / input).c_str(), 0) == 0;
	go_on(mid);
	Outcome got = finish(mid.child);
	ASSERT_TRUE(shrunk) << "the run ended before the image could shrink; status " << got.status;
	EXPECT_EQ(got.status, 16);
	EXPECT_EQ(got.out, platform_text(read_error));
	EXPECT_EQ(listing(dir.path), input_only);
}

// An image that grows while it is read: the header holds the length the
// run measured, as a run on the image before it grew writes it.
TEST(Input, GrowingWhileReadKeepsTheMeasuredLength)
{
	TempDir dir, reference;
	MidRun mid;
	const long long image_size = mid_run_image_size(mid, 64LL << 20);
	make_sparse(dir.path / input, image_size);
	make_sparse(reference.path / input, image_size);
	start_mid_run(mid, dir.path);
	bool grown = reach_mid_run(mid, dir.path) &&
	             truncate((dir.path / input).c_str(), 2 * image_size) == 0;
	go_on(mid);
	Outcome got = finish(mid.child);
	ASSERT_TRUE(grown) << "the run ended before the image could grow; status " << got.status;
	EXPECT_EQ(got.status, 0) << got.out << got.err;
	ASSERT_EQ(run(program_command(), reference.path).status, 0);
	EXPECT_TRUE(same_contents(dir.path / header, reference.path / header))
		<< "the header differs from the one of the image before it grew";
}

// Under a stack limit smaller than the writer's block, a header of several
// blocks comes out exact.
TEST(Stack, LimitOf128KiBGivesTheExactHeader)
{
	if (options().windows)
		GTEST_SKIP() << "a stack limit is a POSIX resource limit; Windows takes the stack size "
		                "from the executable";
	TempDir dir;
	std::string image = counting_bytes(1 << 20);
	write_file(dir.path / input, image);
	Outcome got = run(program_command(), dir.path, {0, 0, 128 << 10});
	EXPECT_EQ(got.status, 0) << got.out << got.err;
	EXPECT_TRUE(read_file(dir.path / header) == expected_header(image)) << "the header is not exact";
	EXPECT_EQ(listing(dir.path), converted);
}

} // namespace
