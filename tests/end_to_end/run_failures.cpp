// Runs that the system refuses at one of their calls: the failures that
// strace injects, and names already taken by other files.
#include "case_name.h"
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
#include <string>
#include <vector>

namespace {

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
	// The renames tried, and the removals of the temporary header tried,
	// where they are counted (-1: not).
	int renames = -1;
	int temp_removals = -1;
};

DRV2H_CASE_PRINTS_ITS_NAME(InjectedCase)

std::vector<InjectedCase> injected_cases()
{
	return {
		// The run stops at its first failed write.
		// The run stops at its first failed write, and removes its file once.
		{.name = "every_write_from_the_second_fails", .inject = {"write:error=ENOSPC:when=2+"},
		 .status = 255, .writes = 2, .temp_removals = 1},
		{.name = "only_the_second_write_fails", .inject = {"write:error=EIO:when=2"},
		 .status = 255, .writes = 2, .temp_removals = 1},
		{.name = "the_flush_fails", .inject = {"fsync:error=EIO:when=1"}, .status = 255,
		 .temp_removals = 1},
		// A refusal is final: one rename, one removal.
		{.name = "the_rename_fails", .inject = {"rename:error=EACCES"}, .status = 25,
		 .out = "create _SYS_BIN.h error.\n", .renames = 1, .temp_removals = 1},
		// An append-only directory: nothing can be removed, so the complete
		// temporary header stays, and nothing more is said.
		{.name = "the_rename_and_the_removal_fail",
		 .inject = {"rename:error=EPERM", "unlink:error=EPERM:when=2+"}, .status = 25,
		 .out = "create _SYS_BIN.h error.\n", .temp_left = true, .renames = 1,
		 .temp_removals = 1},
		// Write-back is a hint, and the flush at the end does it all.
		{.name = "the_write_back_fails", .inject = {"sync_file_range:error=EIO"}, .status = 0,
		 .header_left = true},
		// Only the directory's flush makes the rename durable: a crash could
		// bring back the state before the rename, so the run fails; the
		// header is whole and right under its name, and stays.
		{.name = "the_directory_flush_fails", .inject = {"fsync:error=EIO:when=2"}, .status = 255,
		 .header_left = true, .renames = 1},
		{.name = "the_directory_flush_finds_no_room", .inject = {"fsync:error=ENOSPC:when=2"},
		 .status = 255, .header_left = true, .renames = 1},
		{.name = "the_directory_flush_is_interrupted", .inject = {"fsync:error=EINTR:when=2"},
		 .status = 255, .header_left = true, .renames = 1},
		// A file system whose directories have no flush (some FUSE, Ceph
		// and network volumes): the rename is as durable as it makes it.
		{.name = "the_directory_has_no_flush", .inject = {"fsync:error=EINVAL:when=2"},
		 .status = 0, .header_left = true, .renames = 1},
		{.name = "the_directory_flush_is_not_supported",
		 .inject = {"fsync:error=EOPNOTSUPP:when=2"}, .status = 0, .header_left = true,
		 .renames = 1},
		{.name = "the_directory_is_flushed_only_when_open_for_writing",
		 .inject = {"fsync:error=EBADF:when=2"}, .status = 0, .header_left = true, .renames = 1},
	};
}

class Injected : public testing::TestWithParam<InjectedCase> {};

LEAVE_OUT_WHERE("Failures/Injected.*", strace_watches_the_launcher());

TEST_P(Injected, GivesItsStatusAndLeavesWhatItSays)
{
	SKIP_WITHOUT_STRACE();
	const InjectedCase &c = GetParam();
	TempDir dir;
	std::string image = counting_bytes(4 * 65536);
	write_file(dir.path / input, image);
	stale_header(dir.path);
	Traced traced = traced_run(dir.path, run_calls, c.inject);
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
	if (c.renames >= 0) {
		EXPECT_EQ(count_calls(traced.calls, "rename("), c.renames);
	}
	if (c.temp_removals >= 0) {
		EXPECT_EQ(count_calls(traced.calls, "unlink(\"" + temp + "\""), c.temp_removals);
	}
}

INSTANTIATE_TEST_SUITE_P(Failures, Injected, testing::ValuesIn(injected_cases()),
                         testing::PrintToStringParamName());

// The image cannot be examined (fstat fails on its descriptor, as on a file
// system that has gone away): at the start it cannot be measured, and at
// the end it cannot be told unchanged.  No header is left either way.
struct MeasureCase {
	const char *name;
	const char *when;
	const char *out;
};

DRV2H_CASE_PRINTS_ITS_NAME(MeasureCase)

class Measure : public testing::TestWithParam<MeasureCase> {};

LEAVE_OUT_WHERE("ImageStamp/Measure.FailsWithNoHeader/*", strace_watches_the_launcher());

TEST_P(Measure, FailsWithNoHeader)
{
	SKIP_WITHOUT_STRACE();
	const MeasureCase &c = GetParam();
	const char stat_calls[] = "fstat,newfstatat,statx";
	TempDir dir;
	write_file(dir.path / input, counting_bytes(3 * 65536));
	stale_header(dir.path);
	Traced traced = traced_run(dir.path, stat_calls,
	                           {std::string(stat_calls) + ":error=EIO:when=" + c.when}, input);
	EXPECT_EQ(traced.outcome.status, 16) << traced.outcome.err;
	EXPECT_EQ(traced.outcome.out, c.out);
	EXPECT_EQ(listing(dir.path), input_only);
}

// The same, where the struct the failed call was to fill holds what an
// earlier call left: the image's own, true, as a program that read past
// the failure would take it.
LEAVE_OUT_WHERE("ImageStamp/Measure.FailsWhateverTheStructHolds/*", preload_unusable(options().fault_shim));

TEST_P(Measure, FailsWhateverTheStructHolds)
{
	const MeasureCase &c = GetParam();
	TempDir dir;
	write_file(dir.path / input, counting_bytes(3 * 65536));
	stale_header(dir.path);
	Environment environment;
	fail_through_fault_shim(environment, "fstat");
	environment.emplace_back("DRV2H_TEST_FSTAT_FAILS", c.when);
	Outcome got = run(program_command(), dir.path, {}, 60, environment);
	EXPECT_EQ(got.status, 16) << got.err;
	EXPECT_EQ(got.out, c.out);
	EXPECT_EQ(listing(dir.path), input_only);
}

INSTANTIATE_TEST_SUITE_P(ImageStamp, Measure,
                         testing::Values(MeasureCase{"at_the_start", "1", size_error},
                                         MeasureCase{"at_the_end", "2+", read_error}),
                         testing::PrintToStringParamName());

// Leftovers under the names a run draws first: with its first draws made
// the same, the run tries that one name again and again, steps past it
// while an attempt is left, and stops only when every attempt's name is
// taken.
struct TakenCase {
	const char *name;
	long same_draws;
	int status;
};

DRV2H_CASE_PRINTS_ITS_NAME(TakenCase)

class TakenNames : public testing::TestWithParam<TakenCase> {};

LEAVE_OUT_WHERE("Leftovers/TakenNames.*", preload_unusable({options().pause_shim, options().fault_shim}));

TEST_P(TakenNames, AreSteppedPastAndKept)
{
	const TakenCase &c = GetParam();
	const std::string planted_bytes = "planted\n";
	SameDrawsSetup same;
	set_up_same_draws(same, c.same_draws, planted_bytes.c_str());
	if (!same.unusable.empty())
		GTEST_SKIP() << same.unusable;
	const TempDir &dir = same.dir;
	const std::string &planted = same.name;
	Outcome got = run(program_command(), dir.path, {}, 60, same.environment);
	EXPECT_EQ(got.status, c.status) << got.out << got.err;
	std::set<std::string> files = {input, planted};
	if (c.status == 0) {
		files.insert(header);
		EXPECT_EQ(read_file(dir.path / header), worked_example_header);
	} else {
		EXPECT_EQ(got.out, create_error);
	}
	EXPECT_EQ(listing(dir.path), files);
	EXPECT_EQ(read_file(dir.path / planted), planted_bytes);
}

INSTANTIATE_TEST_SUITE_P(Leftovers, TakenNames,
                         testing::Values(TakenCase{"first_name_taken", 1, 0},
                                         TakenCase{"all_but_the_last_taken", 99, 0},
                                         TakenCase{"every_name_taken", 100, 25}),
                         testing::PrintToStringParamName());

// The names a run derives where the system gives no random bytes, from its
// process id and the attempt, as the program derives them: splitmix64's
// steps over the pid and the attempt, each byte a character of
// "a".."z", "0".."5".
std::string derived_temp_name(unsigned long pid, int attempt)
{
	const char characters[] = "abcdefghijklmnopqrstuvwxyz012345";
	unsigned long long mixed = static_cast<unsigned long long>(pid) << 8 ^
	                           static_cast<unsigned long long>(attempt);
	std::string name = std::string(header) + ".";
	for (int i = 0; i < 16; i++) {
		mixed += 0x9e3779b97f4a7c15ULL;
		unsigned long long z = mixed;
		z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
		z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
		name += characters[static_cast<unsigned char>(z ^ (z >> 31)) % 32];
	}
	return name + ".tmp";
}

// The environment of a run held before main and at `pause_at`, with the
// fault shim making the random source fail as `fault` says.
// Where getrandom fails, /dev/urandom gives the names: another user in a
// sticky directory (a shared /tmp build) who knows the pid and takes every
// name it would derive, while the run waits to start, takes none of the
// run's, and the run converts and leaves them be.
LEAVE_OUT_WHERE("TempNames.WithoutGetrandomUrandomGivesThem", preload_unusable({options().pause_shim, options().fault_shim}));

TEST(TempNames, WithoutGetrandomUrandomGivesThem)
{
	const uid_t nobody = 65534;
	TempDir dir;
	fs::permissions(dir.path, fs::perms(01777));
	Pause pause;
	example_input(dir.path);
	Running child = start(program_command(), dir.path, {}, held_without(pause, "nowhere", "getrandom"));
	ASSERT_TRUE(wait_for_mark(child, pause.waiting));
	std::set<std::string> files = {input, header};
	for (int attempt = 0; attempt < 100; attempt++) {
		const std::string name = derived_temp_name(static_cast<unsigned long>(child.pid), attempt);
		write_file(dir.path / name, name);
		ASSERT_EQ(chown((dir.path / name).c_str(), nobody, nobody), 0);
		files.insert(name);
	}
	give_mark(pause.start);
	Outcome got = finish(child);
	EXPECT_EQ(got.status, 0) << got.out << got.err;
	EXPECT_EQ(read_file(dir.path / header), worked_example_header);
	EXPECT_EQ(listing(dir.path), files);
}

// The names' form: with the system's bytes known (a count from 0), the
// first name is "_SYS_BIN.h." and the sixteen characters of bytes 0 to 15,
// and, that one taken, the second those of bytes 16 to 31: between them
// every character a name may hold, each in its place.
LEAVE_OUT_WHERE("TempNames.AreSixteenOfTheirCharactersBetweenTheHeadersNameAndTmp", preload_unusable({options().pause_shim, options().fault_shim}));

TEST(TempNames, AreSixteenOfTheirCharactersBetweenTheHeadersNameAndTmp)
{
	const std::string first = std::string(header) + ".abcdefghijklmnop.tmp";
	const std::string second = std::string(header) + ".qrstuvwxyz012345.tmp";
	TempDir dir;
	example_input(dir.path);
	write_file(dir.path / first, first);
	Pause pause;
	Environment environment = pause_environment(pause, "created");
	preload(environment, options().fault_shim);
	environment.emplace_back("DRV2H_TEST_COUNTING_RANDOM", "1");
	Running child = start(program_command(), dir.path, {}, environment);
	give_mark(pause.start);
	const bool paused = wait_for_mark(child, pause.paused);
	const std::set<std::string> held = listing(dir.path);
	give_mark(pause.resume);
	Outcome got = finish(child);
	ASSERT_TRUE(paused) << "the run was not held after its create" << got.err;
	EXPECT_EQ(held, (std::set<std::string>{input, first, second}));
	EXPECT_EQ(got.status, 0) << got.out << got.err;
	EXPECT_EQ(listing(dir.path), (std::set<std::string>{input, first, header}));
}

// With no random bytes from the system, the names come from the process
// id and the attempt, as the design says, and the run still converts: on
// its own, and where a run killed after its create has left its file and
// the later run's first name is taken too, past both, each run's names its
// own and each attempt's another.
struct NoRandomCase {
	const char *name;
	bool past_leftovers;
};

DRV2H_CASE_PRINTS_ITS_NAME(NoRandomCase)

class WithoutARandomSource : public testing::TestWithParam<NoRandomCase> {};

LEAVE_OUT_WHERE("TempNames/WithoutARandomSource.*", preload_unusable({options().pause_shim, options().fault_shim}));

TEST_P(WithoutARandomSource, TheRunConverts)
{
	const NoRandomCase &c = GetParam();
	TempDir dir;
	example_input(dir.path);
	std::set<std::string> files = {input};
	if (c.past_leftovers) {
		// The killed run's leftover.
		Pause killed;
		Running first =
			start(program_command(), dir.path, {}, held_without(killed, "created", "random"));
		give_mark(killed.start);
		const bool created = wait_for_mark(first, killed.paused) && kill(first.pid, SIGKILL) == 0;
		(void)finish(first);
		ASSERT_TRUE(created) << "the first run was not held after its create";
		files = listing(dir.path);
		ASSERT_EQ(files.size(), 2u) << "no leftover of the killed run";
	}
	// The run's first name, taken before it starts where leftovers are
	// asked for; held after its create, it holds the next.
	Pause held;
	Running child = start(program_command(), dir.path, {}, held_without(held, "created", "random"));
	ASSERT_TRUE(wait_for_mark(child, held.waiting));
	const auto pid = static_cast<unsigned long>(child.pid);
	if (c.past_leftovers) {
		const std::string planted = derived_temp_name(pid, 0);
		write_file(dir.path / planted, planted);
		files.insert(planted);
	}
	give_mark(held.start);
	const bool paused = wait_for_mark(child, held.paused);
	std::set<std::string> while_held = files;
	while_held.insert(derived_temp_name(pid, c.past_leftovers ? 1 : 0));
	EXPECT_TRUE(paused) << "the run was not held after its create";
	EXPECT_EQ(listing(dir.path), while_held);
	give_mark(held.resume);
	files.insert(header);
	Outcome got = finish(child);
	EXPECT_EQ(got.status, 0) << got.out << got.err;
	EXPECT_EQ(read_file(dir.path / header), worked_example_header);
	EXPECT_EQ(listing(dir.path), files);
}

INSTANTIATE_TEST_SUITE_P(TempNames, WithoutARandomSource,
                         testing::Values(NoRandomCase{"alone", false},
                                         NoRandomCase{"past_leftovers", true}),
                         testing::PrintToStringParamName());

// The renames of a temporary header in Wine's trace of a run's file calls
// (WINEDEBUG=trace+file), and those refused: after a refusal, and only
// then, the run asks for the attributes of the header's name.
const char traced_rename[] = "trace:file:MoveFileWithProgressW (L\"_SYS_BIN.h.";
const char traced_refusal[] = "trace:file:GetFileAttributesW L\"_SYS_BIN.h\"";

int traced_count(const std::string &trace, const std::string &what)
{
	int count = 0;
	for (std::size_t at = trace.find(what); at != std::string::npos;
	     at = trace.find(what, at + 1))
		count++;
	return count;
}

int traced_renames(const std::string &trace)
{
	return traced_count(trace, traced_rename);
}

// Renames refused, each one seen after a rename was tried.
int traced_refusals(const std::string &trace)
{
	int count = 0;
	for (std::size_t at = trace.find(traced_rename); at != std::string::npos;) {
		std::size_t next = trace.find(traced_rename, at + 1);
		std::size_t refusal = trace.find(traced_refusal, at);
		if (refusal != std::string::npos && refusal < next)
			count++;
		at = next;
	}
	return count;
}

const char holds_on_windows_only[] =
	"Windows alone tells a passing hold on the header from a refusal for good";

// A directory under the header's name refuses the rename for good: it is
// tried once, not again and again.
LEAVE_OUT_WHERE("HeldHeader.*", windows_helper_unusable(holds_on_windows_only));

TEST(HeldHeader, RenameRefusedForGoodIsTriedOnce)
{
	TempDir dir;
	directory_under_header_name(dir.path);
	Outcome got = run(program_command(), dir.path, {}, 60, {{"WINEDEBUG", "trace+file"}});
	EXPECT_EQ(got.status, 25);
	EXPECT_EQ(got.out, platform_text(create_error));
	EXPECT_EQ(traced_renames(got.err), 1);
	EXPECT_EQ(listing(dir.path), (std::set<std::string>{input, "_SYS_BIN.h/"}));
}

// Waits for Wine's trace of the run's file calls to show a rename refused;
// whether it did before the run ended or the deadline passed.
bool wait_for_a_refusal(Running &child)
{
	return wait_until(child, std::chrono::seconds(60), [&] {
		collect(child);
		return traced_refusals(child.err) > 0;
	});
}

// What a run whose rename was refused for a moment must give: the rename
// tried again once let go, and the whole header, nothing else beside it.
void expect_renamed_once_let_go(const Outcome &got, const fs::path &dir,
                                const std::string &image)
{
	EXPECT_EQ(got.status, 0) << got.out;
	EXPECT_GT(traced_renames(got.err), traced_refusals(got.err))
		<< "the rename was not tried again once let go";
	EXPECT_TRUE(read_file(dir / header) == expected_header(image)) << "the header is not exact";
	EXPECT_EQ(listing(dir), converted);
}

// Starts the helper holding the header's name in `dir` open, until the
// mark `release` is given; whether it says it holds it.
bool hold_header(Running &holder, const fs::path &dir, const fs::path &release)
{
	holder = start(program_command({"hold", header, windows_path(release)},
	                               options().windows_helper),
	               dir);
	return wait_until(holder, std::chrono::seconds(60), [&] {
		collect(holder);
		return holder.out.find("held") != std::string::npos;
	});
}

// Wine's trace stamps each line with the milliseconds since Wine started
// (WINEDEBUG=+timestamp): "8366.793:0104:trace:file:...".
std::vector<long long> traced_rename_times_ms(const std::string &trace)
{
	std::vector<long long> times;
	for (std::size_t at = trace.find(traced_rename); at != std::string::npos;
	     at = trace.find(traced_rename, at + 1)) {
		std::size_t line = trace.rfind('\n', at);
		line = line == std::string::npos ? 0 : line + 1;
		long long seconds = 0, milliseconds = 0;
		if (std::sscanf(trace.c_str() + line, "%lld.%lld:", &seconds, &milliseconds) == 2)
			times.push_back(seconds * 1000 + milliseconds);
	}
	return times;
}

// Another process holds a file of the rename open: the header's name, as
// an overlapping run's del does (held before the run starts), or the run's
// temporary header without sharing its deletion, as a virus scanner or an
// indexer opens a new file (held once it appears), so that the rename,
// which must delete the source's name, is refused with a sharing
// violation.  Held for a moment (let go once Wine's trace of the run's
// file calls shows a refusal), the rename is tried again and the run ends
// with the whole header, no .tmp left.  Held throughout, the rename is
// tried 200 times over two seconds (doc/windows.md), then the run gives up
// with 25 as for any refusal, and what was held stays: the holder's empty
// file under the name, or the temporary header, which the run cannot
// delete either (the man page's leftover).  The waits are counted and
// their sum bounded from below by Wine's own clock: a run's pauses are
// never shorter than asked, however loaded the machine, and a run that
// does not pause tries all 200 within a few milliseconds.
struct HoldCase {
	const char *name;
	bool temporary_header; // held; otherwise the header's name
	bool let_go;
	std::size_t image_bytes;
};

DRV2H_CASE_PRINTS_ITS_NAME(HoldCase)

class Hold : public testing::TestWithParam<HoldCase> {};

LEAVE_OUT_WHERE("HeldHeader/Hold.*", windows_helper_unusable(holds_on_windows_only));

TEST_P(Hold, RenameIsTriedAgain)
{
	const HoldCase &c = GetParam();
	const int renames_held_throughout = 200;
	const long long at_least_ms =
		(renames_held_throughout - 1) * 10 - 10; // the clock's last digit either side
	const std::string image = counting_bytes(c.image_bytes);
	// A run that renamed its temporary header before the holder could
	// open it is tried again.
	const int attempts = 5;
	for (int attempt = 0; attempt < attempts; attempt++) {
		TempDir dir, control;
		write_file(dir.path / input, image);
		const fs::path release = control.path / "release";
		Running holder;
		if (!c.temporary_header && !hold_header(holder, dir.path, release)) {
			give_mark(release);
			Outcome held = finish(holder);
			FAIL() << "the holder never held the name; status " << held.status << held.err;
		}
		Running child = start(program_command(), dir.path, {},
		                      {{"WINEDEBUG", "+timestamp,trace+file"}});
		bool holding = !c.temporary_header;
		if (c.temporary_header) {
			holder = start(program_command({"hold-first", "_SYS_BIN.h.*.tmp",
			                                windows_path(release)},
			                               options().windows_helper),
			               dir.path);
			// The run's trace is read meanwhile, so that it never waits on
			// a full pipe.
			holding = wait_until(holder, std::chrono::seconds(60), [&] {
				collect(child);
				collect(holder);
				return holder.out.find("held ") != std::string::npos;
			});
		}
		bool refused = false;
		if (holding && c.let_go) {
			refused = wait_for_a_refusal(child);
			give_mark(release);
		}
		Outcome got = finish(child);
		give_mark(release);
		Outcome held = finish(holder);
		if (!holding) {
			ASSERT_EQ(held.status, 3) << "the holder never held the file: " << held.out;
			continue;
		}
		EXPECT_EQ(held.status, 0) << held.out << held.err;
		std::set<std::string> left = converted;
		if (c.temporary_header) {
			const std::string said = "held ";
			const std::size_t name_at = held.out.find(said) + said.size();
			left = {input, held.out.substr(name_at, held.out.find_first_of("\r\n", name_at) -
			                                            name_at)};
		}
		if (c.let_go) {
			ASSERT_TRUE(refused) << "no rename was refused while the file was held; status "
			                     << got.status << got.out;
			expect_renamed_once_let_go(got, dir.path, image);
			return;
		}
		EXPECT_EQ(got.status, 25);
		EXPECT_EQ(got.out, platform_text(create_error));
		const std::vector<long long> times = traced_rename_times_ms(got.err);
		ASSERT_EQ(times.size(), static_cast<std::size_t>(renames_held_throughout));
		EXPECT_EQ(traced_refusals(got.err), renames_held_throughout);
		EXPECT_GE(times.back() - times.front(), at_least_ms)
			<< "the renames were not paused between: " << times.back() - times.front()
			<< " ms";
		EXPECT_EQ(listing(dir.path), left);
		return;
	}
	FAIL() << "the run renamed its header before the holder could open it, " << attempts
	       << " times";
}

// Large enough for the holder to find the temporary header before the
// rename.
const std::size_t held_temp_image_bytes = 16 << 20;

INSTANTIATE_TEST_SUITE_P(
	HeldHeader, Hold,
	testing::Values(HoldCase{"the_name_for_a_moment", false, true, 64 << 10},
	                HoldCase{"the_name_throughout", false, false, 20},
	                HoldCase{"the_temporary_header_for_a_moment", true, true,
	                         held_temp_image_bytes},
	                HoldCase{"the_temporary_header_throughout", true, false,
	                         held_temp_image_bytes}),
	testing::PrintToStringParamName());

// The directory's flush fails after the rename, and meanwhile another
// run's header is renamed onto the name: after the rename, before the
// flush; and where the run would remove its header again, between any look
// at what the name holds and the removal.  The run fails, and the other
// run's header stands.
struct OtherHeaderCase {
	const char *name;
	const char *pause_at;
};

DRV2H_CASE_PRINTS_ITS_NAME(OtherHeaderCase)

class FailedDirectoryFlush : public testing::TestWithParam<OtherHeaderCase> {};

LEAVE_OUT_WHERE("Failures/FailedDirectoryFlush.*",
                preload_unusable({options().pause_shim, options().fault_shim}));

TEST_P(FailedDirectoryFlush, LeavesAnotherRunsHeader)
{
	TempDir dir;
	Pause pause;
	example_input(dir.path);
	Running child = start(program_command(), dir.path, {},
	                      held_without(pause, GetParam().pause_at, "directory_fsync"));
	give_mark(pause.start);
	const std::string other = "another run's header\n";
	const auto replace = [&] {
		write_file(dir.path / "other.h", other);
		return rename((dir.path / "other.h").c_str(), (dir.path / header).c_str()) == 0;
	};
	// A run that never comes to that moment ends first, and the other
	// run's rename follows it.
	bool held = wait_for_mark(child, pause.paused);
	bool replaced = held && replace();
	give_mark(pause.resume);
	Outcome got = finish(child);
	if (!held)
		replaced = replace();
	ASSERT_TRUE(replaced) << got.err;
	EXPECT_EQ(got.status, 255) << got.err;
	EXPECT_EQ(got.out, "");
	EXPECT_EQ(read_file(dir.path / header), other);
	EXPECT_EQ(listing(dir.path), converted);
}

INSTANTIATE_TEST_SUITE_P(
	Failures, FailedDirectoryFlush,
	testing::Values(OtherHeaderCase{"after_the_rename", "renamed"},
                        OtherHeaderCase{"before_a_removal_of_the_header", "header_removal"}),
	testing::PrintToStringParamName());

} // namespace
