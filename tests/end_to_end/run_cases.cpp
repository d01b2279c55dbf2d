// The table of end-to-end cases: each run in a fresh directory, its
// status, its output, the files it leaves and the input unchanged.

#include "case_name.h"
#include "run_support.h"
#include "worked_example.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Each case in a directory of its own: what the setup puts there, how the
// program is started, and what must come of it.
struct RunCase {
	const char *name;
	void (*setup)(const fs::path &dir) = nullptr;
	std::vector<std::string> args = {};
	Limits limits = {};
	int runs = 1;
	int status = 0;
	const char *out = no_output;
	// The header expected afterwards, or null where none may be left, and
	// its permission bits where they matter.
	const char *header = nullptr;
	int header_mode = -1;
	std::set<std::string> files = {};
	// Files that must still hold what the setup put in them.
	std::vector<std::pair<std::string, std::string>> kept = {};
	// Where Windows differs: its output and status, or why the case cannot
	// be made there.
	const char *windows_out = nullptr;
	int windows_status = 0;
	const char *posix_only = nullptr;
	// A host file the case is made from, left out where it is missing.
	const char *needs = nullptr;
};

// The names ctest shows.
DRV2H_CASE_PRINTS_ITS_NAME(RunCase)

const char empty_header[] =
	"#define SYSDATALEN 0x0\n\nunsigned char gcbSYSData[] = \n\n\"\";\n\n";
const char line_end_header[] =
	"#define SYSDATALEN 0x5\n\nunsigned char gcbSYSData[] = \n\n"
	"\"\\x0D\\x0A\\x1A\\x0A\\x0D\";\n\n";
const char sysfs_short_file[] = "/sys/kernel/mm/transparent_hugepage/enabled";
const char full_device[] = "/dev/full";

void stale_header_beside_input(const fs::path &dir)
{
	example_input(dir);
	stale_header(dir);
}

// The case's directory made nobody's, for a case run as nobody that must
// write there.
void give_to_nobody(const fs::path &dir)
{
	const passwd *nobody = getpwnam("nobody");
	ASSERT_NE(nobody, nullptr);
	ASSERT_EQ(chown(dir.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
}

void mebibyte_and_stale_header(const fs::path &dir)
{
	write_file(dir / input, counting_bytes(1 << 20));
	stale_header(dir);
}

std::vector<RunCase> run_cases()
{
	return {
		{.name = "road_of_one_run", .setup = example_input,
		 .header = worked_example_header, .files = converted},
		{.name = "arguments_are_ignored", .setup = example_input,
		 .args = {"--help", "-o", "other.h", "drv.sys"},
		 .header = worked_example_header, .files = converted},
		{.name = "stale_header_is_replaced", .setup = stale_header_beside_input,
		 .header = worked_example_header, .files = converted},
		{.name = "second_run_is_identical", .setup = example_input, .runs = 2,
		 .header = worked_example_header, .files = converted},
		{.name = "line_end_bytes_pass_unchanged",
		 .setup = [](const fs::path &dir) { write_file(dir / input, "\r\n\x1a\n\r"); },
		 .header = line_end_header, .files = converted},
		{.name = "empty_input",
		 .setup = [](const fs::path &dir) { write_file(dir / input, ""); },
		 .header = empty_header, .files = converted},
		// As a build tree links its images in: the name is the link, the
		// file the run reads its target, and the two are one.
		{.name = "input_is_a_symbolic_link_to_the_image",
		 .setup =
			 [](const fs::path &dir) {
				 example_input(dir);
				 fs::rename(dir / input, dir / "image.sys");
				 fs::create_symlink("image.sys", dir / input);
			 },
		 .header = worked_example_header, .files = {input, header, "image.sys"}},
		{.name = "missing_input", .status = 16, .out = open_error},
		{.name = "missing_input_removes_stale_header", .setup = stale_header,
		 .status = 16, .out = open_error},
		{.name = "header_name_is_a_busy_directory",
		 .setup =
			 [](const fs::path &dir) {
				 directory_under_header_name(dir);
				 write_file(dir / header / "keep", "kept");
			 },
		 .status = 25, .out = create_error,
		 .files = {input, "_SYS_BIN.h/", "_SYS_BIN.h/keep"},
		 .kept = {{"_SYS_BIN.h/keep", "kept"}}},
		{.name = "header_name_is_an_empty_directory", .setup = directory_under_header_name,
		 .status = 25, .out = create_error, .files = {input, "_SYS_BIN.h/"}},
		{.name = "input_is_a_directory",
		 .setup = [](const fs::path &dir) { fs::create_directory(dir / input); },
		 .status = 16, .out = size_error, .files = {"drv.sys/"},
		 // Windows cannot open a directory as a file at all.
		 .windows_out = open_error, .windows_status = 16},
		{.name = "input_is_a_device",
		 .setup = [](const fs::path &dir) { fs::create_symlink("/dev/zero", dir / input); },
		 .status = 16, .out = size_error, .files = input_only,
		 .posix_only = "Windows has no /dev/zero to link to"},
		{.name = "input_of_2_gib",
		 .setup = [](const fs::path &dir) { make_sparse(dir / input, 1LL << 31); },
		 .status = 16, .out = size_error, .files = input_only},
		// The largest image the header's length takes is converted: a
		// file-size limit ends the run at its first write.
		{.name = "input_of_2_gib_less_one_byte_is_taken",
		 .setup = [](const fs::path &dir) { make_sparse(dir / input, (1LL << 31) - 1); },
		 .limits = {.file_size = 1 << 20}, .status = 255, .files = input_only},
		{.name = "input_past_4_gib_is_not_wrapped",
		 .setup = [](const fs::path &dir) { make_sparse(dir / input, (1LL << 32) + 20); },
		 .status = 16, .out = size_error, .files = input_only},
		{.name = "blocks_cannot_be_allocated", .setup = mebibyte_and_stale_header,
		 .limits = {.allocations_fail_from = 64 << 10},
		 .status = 16, .out = read_error, .files = input_only},
		// The image's block is not allocated, its text's larger buffer is;
		// the image is small enough for the stream to hand it over from its
		// own buffer.
		{.name = "image_block_cannot_be_allocated", .setup = stale_header_beside_input,
		 .limits = {.allocations_fail_from = 64 << 10, .allocations_fail_below = 128 << 10},
		 .status = 16, .out = read_error, .files = input_only},
		// The image's block is allocated, its text's larger buffer is not.
		{.name = "text_buffer_cannot_be_allocated", .setup = mebibyte_and_stale_header,
		 .limits = {.allocations_fail_from = 128 << 10},
		 .status = 16, .out = read_error, .files = input_only},
		{.name = "input_reads_short",
		 .setup = [](const fs::path &dir) { fs::create_symlink(sysfs_short_file, dir / input); },
		 .status = 16, .out = read_error, .files = input_only, .needs = sysfs_short_file},
		{.name = "write_fails_in_a_one_block_header",
		 .setup = [](const fs::path &dir) { write_file(dir / input, counting_bytes(4096)); },
		 .limits = {.file_size = 8192}, .status = 255, .files = input_only},
		{.name = "write_fails_part_way", .setup = mebibyte_and_stale_header,
		 .limits = {.file_size = 65536}, .status = 255, .files = input_only},
		{.name = "file_size_limit_with_its_signal_at_default", .setup = mebibyte_and_stale_header,
		 .limits = {.file_size = 65536, .file_size_signal_ignored = false},
		 .status = 255, .files = input_only,
		 .posix_only = "Wine leaves SIGXFSZ at its default, so the signal kills it outright"},
		{.name = "input_is_a_fifo_without_writer",
		 .setup =
			 [](const fs::path &dir) {
				 ASSERT_EQ(mkfifo((dir / input).c_str(), 0644), 0);
				 stale_header(dir);
			 },
		 .status = 16, .out = size_error, .files = input_only,
		 .posix_only = "Windows has no FIFOs"},
		{.name = "header_mode_is_0666_less_the_umask", .setup = example_input,
		 .limits = {.umask = 027}, .header = worked_example_header, .header_mode = 0640,
		 .files = converted, .posix_only = "Windows keeps no POSIX permission bits"},
		{.name = "header_mode_is_0666_under_an_empty_umask", .setup = example_input,
		 .limits = {.umask = 0}, .header = worked_example_header, .header_mode = 0666,
		 .files = converted, .posix_only = "Windows keeps no POSIX permission bits"},
		// The input then opens as descriptor 0.
		{.name = "standard_input_closed", .setup = example_input,
		 .limits = {.stdin_closed = true}, .header = worked_example_header, .files = converted},
		// Failures that no file system here gives, made by the fault shim;
		// the old header is gone either way.
		{.name = "stream_for_the_header_cannot_be_made", .setup = stale_header_beside_input,
		 .limits = {.fault = "fdopen"}, .status = 25, .out = create_error, .files = input_only},
		{.name = "flush_to_the_disk_fails", .setup = stale_header_beside_input,
		 .limits = {.fault = "fsync"}, .status = 255, .files = input_only},
		{.name = "close_of_the_header_fails", .setup = stale_header_beside_input,
		 .limits = {.fault = "fclose"}, .status = 255, .files = input_only},
		// After the rename the header is whole, but a crash could undo the
		// rename: a failed write, the renamed header left as it is.
		{.name = "directory_cannot_be_opened_for_its_flush", .setup = stale_header_beside_input,
		 .limits = {.fault = "directory_open"}, .status = 255, .header = worked_example_header,
		 .files = converted},
		// A reader of standard output that has gone: the message is lost, the
		// status stays, and SIGPIPE does not end the run.
		{.name = "printing_into_a_closed_pipe_for_a_missing_input", .setup = stale_header,
		 .limits = {.stdout_reader_gone = true}, .status = 16},
		{.name = "printing_into_a_closed_pipe_for_a_directory_under_the_header_name",
		 .setup = directory_under_header_name, .limits = {.stdout_reader_gone = true},
		 .status = 25, .files = {input, "_SYS_BIN.h/"}},
		// Standard output line-buffered onto a full device: the printing
		// fails, the status stays the message's length.
		{.name = "printing_fails_for_a_missing_input", .setup = stale_header,
		 .limits = {.stdout_path = full_device}, .status = 16},
		{.name = "printing_fails_for_a_directory_under_the_header_name",
		 .setup = directory_under_header_name, .limits = {.stdout_path = full_device},
		 .status = 25, .files = {input, "_SYS_BIN.h/"}},
		{.name = "read_only_directory_keeps_a_link_and_its_target",
		 .setup =
			 [](const fs::path &dir) {
				 example_input(dir);
				 fs::create_directory(dir / "elsewhere");
				 write_file(dir / "elsewhere/target.h", "target\n");
				 fs::permissions(dir / "elsewhere/target.h", fs::perms(0666));
				 fs::create_symlink("elsewhere/target.h", dir / header);
				 fs::permissions(dir, fs::perms(0555));
			 },
		 .limits = {.unprivileged = true}, .status = 25, .out = create_error,
		 .files = {input, header, "elsewhere/", "elsewhere/target.h"},
		 .kept = {{"elsewhere/target.h", "target\n"}}},
		{.name = "read_only_directory_without_input_keeps_the_old_header",
		 .setup =
			 [](const fs::path &dir) {
				 stale_header(dir);
				 fs::permissions(dir / header, fs::perms(0666));
				 fs::permissions(dir, fs::perms(0555));
			 },
		 .limits = {.unprivileged = true}, .status = 16, .out = open_error, .files = {header},
		 .kept = {{header, stale_header_bytes}}},
		// A drop-box directory, which its owner may write but not read: no
		// flush of it can be asked for, and the rename is as durable as
		// the file system makes it.
		{.name = "directory_its_owner_cannot_read_gets_its_header",
		 .setup =
			 [](const fs::path &dir) {
				 example_input(dir);
				 give_to_nobody(dir);
				 fs::permissions(dir, fs::perms(0300));
			 },
		 .limits = {.unprivileged = true}, .header = worked_example_header, .files = converted,
		 .posix_only = "Wine opens no file in a directory its user may not read: "
		               "it answers \"open drv error.\""},
		// An image its user may read but not write, as a build's outputs
		// and a checkout's files often are: reading is all the run asks.
		{.name = "read_only_image_gets_its_header",
		 .setup =
			 [](const fs::path &dir) {
				 example_input(dir);
				 fs::permissions(dir / input, fs::perms(0444));
				 give_to_nobody(dir);
			 },
		 .limits = {.unprivileged = true}, .header = worked_example_header, .files = converted},
		{.name = "read_only_directory_keeps_a_writable_stale_header",
		 .setup =
			 [](const fs::path &dir) {
				 stale_header_beside_input(dir);
				 fs::permissions(dir / header, fs::perms(0666));
				 fs::permissions(dir, fs::perms(0555));
			 },
		 .limits = {.unprivileged = true}, .status = 25, .out = create_error,
		 .files = converted, .kept = {{header, stale_header_bytes}}},
	};
}

class Run : public testing::TestWithParam<RunCase> {};

// Every case of the table is quick; one that blocks (a FIFO opened for
// reading waits for a writer) fails at this point instead of hanging.
const int case_timeout_s = 10;

TEST_P(Run, Behaves)
{
	const RunCase &c = GetParam();
	bool windows_differs = options().windows && c.windows_out != nullptr;
	std::string expected_out = platform_text(windows_differs ? c.windows_out : c.out);
	int expected_status = windows_differs ? c.windows_status : c.status;

	TempDir dir(c.limits.unprivileged);
	if (c.setup != nullptr)
		c.setup(dir.path);
	std::string before = fingerprint(dir.path / input);
	// nobody may not reach the build tree (a checkout under a private
	// directory), so an unprivileged case runs a copy of the program.
	TempDir program_dir(c.limits.unprivileged);
	std::string program = options().program;
	if (c.limits.unprivileged) {
		program = (program_dir.path / fs::path(program).filename()).string();
		fs::copy_file(options().program, program);
		fs::permissions(program_dir.path, fs::perms(0755));
	}
	std::vector<std::string> command = program_command(c.args, program);
	Environment environment;
	TempDir wine_dir(c.limits.unprivileged);
	const bool wine_as_nobody = c.limits.unprivileged && options().windows;
	const Environment wine_of_nobody =
		wine_as_nobody ? wine_environment_of_nobody(wine_dir.path) : Environment{};
	if (wine_as_nobody) {
		ASSERT_FALSE(wine_of_nobody.empty());
		environment.insert(environment.end(), wine_of_nobody.begin(), wine_of_nobody.end());
	}
	if (c.limits.allocations_fail_from != 0) {
		preload(environment, options().allocation_shim);
		environment.emplace_back("DRV2H_TEST_FAIL_ALLOCATIONS_FROM",
		                         std::to_string(c.limits.allocations_fail_from));
		if (c.limits.allocations_fail_below != 0)
			environment.emplace_back("DRV2H_TEST_FAIL_ALLOCATIONS_BELOW",
			                         std::to_string(c.limits.allocations_fail_below));
	}
	if (c.limits.stdout_path != nullptr && !options().windows) {
		// Line-buffered, each message goes to the device as it is printed,
		// as onto a terminal.  The Windows runtime buffers a file fully.
		command.insert(command.begin(), {"stdbuf", "-oL"});
		add_sanitizer_option(environment, "verify_asan_link_order=0");
	}
	for (int i = 0; i < c.runs; i++) {
		SCOPED_TRACE("run " + std::to_string(i + 1));
		std::string expected_err = interpreter_stderr(dir.path);
		Outcome got = run(command, dir.path, c.limits, case_timeout_s, environment);
		if (c.limits.unprivileged && got.out.empty() &&
		    (got.status == setuid_failed || got.status == exec_failed))
			GTEST_SKIP() << "nobody cannot become nobody here or cannot run " << program
			             << " (status " << got.status << ")";
		EXPECT_EQ(got.status, expected_status);
		EXPECT_EQ(got.out, expected_out);
		EXPECT_EQ(program_stderr(got.err), expected_err);
		EXPECT_EQ(listing(dir.path), c.files);
		if (c.header != nullptr) {
			EXPECT_EQ(read_file(dir.path / header), platform_text(c.header));
		}
		if (c.header_mode >= 0) {
			struct stat st = {};
			EXPECT_EQ(stat((dir.path / header).c_str(), &st), 0);
			EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(c.header_mode));
		}
		EXPECT_EQ(fingerprint(dir.path / input), before);
	}
	if (wine_as_nobody)
		stop_wine_server_of_nobody(wine_of_nobody);
	for (const auto &[name, bytes] : c.kept)
		EXPECT_EQ(read_file(dir.path / name), bytes) << name;
}

// Runs at once in one directory, the header's name read over and over
// while they run: it may be absent (each run first removes the old
// header), but whenever it is there it holds the whole header.  Where the
// pause shim reaches the program, a fourth run is held half-way through its
// own header, from before the others start until they have ended: the name
// then holds the last one's header while a run is still going on, and is
// read then, so that the case never depends on a read landing in time.
TEST(Overlap, FourRunsNeverShowAPartialHeader)
{
	const int free_runs = 3;
	TempDir dir;
	MidRun held_run;
	std::string image = counting_bytes(4 << 20);
	write_file(dir.path / input, image);
	const std::string expected = expected_header(image);

	int reads = 0, partial = 0;
	// Whether the name held a header when it was read.
	auto read_name = [&] {
		std::ifstream in(dir.path / header, std::ios::binary);
		if (!in)
			return false;
		std::string seen(std::istreambuf_iterator<char>(in), {});
		reads++;
		if (seen != expected)
			partial++;
		return true;
	};
	if (held_run.held) {
		start_mid_run(held_run, dir.path);
		ASSERT_TRUE(reach_mid_run(held_run, dir.path))
			<< "the held run was not held at its first write-back" << finish(held_run.child).err;
	}
	std::vector<Running> children;
	for (int i = 0; i < free_runs; i++)
		children.push_back(start(program_command(), dir.path));
	// Past the deadline, finish() below kills what still runs.
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
	while (std::chrono::steady_clock::now() < deadline) {
		bool all_ended = true;
		for (auto &child : children)
			all_ended = has_ended(child) && all_ended;
		if (all_ended)
			break;
		(void)read_name();
	}
	if (held_run.held) {
		EXPECT_TRUE(read_name()) << "no header under the name while a run was held";
		go_on(held_run);
		children.push_back(held_run.child);
	}
	for (auto &child : children) {
		Outcome got = finish(child);
		EXPECT_EQ(got.status, 0) << got.out << got.err;
		EXPECT_EQ(got.out, "");
	}
	EXPECT_EQ(partial, 0) << "of " << reads << " reads of the name while the runs went on";
	EXPECT_TRUE(read_file(dir.path / header) == expected) << "the header is not exact";
	EXPECT_EQ(listing(dir.path), converted);
}

// The image streams through a block of its own: a 32 MiB image converts
// under an address-space limit of 16 MiB, to the header an unlimited run
// writes.
LEAVE_OUT_WHERE("Memory.LargeImageUnderASmallAddressSpace",
                options().windows || options().emulated
                        ? "Wine and qemu-user reserve more address space than the limit"
                : options().sanitized ? "AddressSanitizer cannot start under an address-space limit"
                                      : "");

TEST(Memory, LargeImageUnderASmallAddressSpace)
{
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

LEAVE_OUT_WHERE("Stack.LimitOf128KiBGivesTheExactHeader",
                options().windows ? "a stack limit is a POSIX resource limit; Windows takes the "
                                    "stack size from the executable"
                                  : "");

// Under a stack limit smaller than the writer's block, a header of several
// blocks comes out exact.
TEST(Stack, LimitOf128KiBGivesTheExactHeader)
{
	TempDir dir;
	std::string image = counting_bytes(1 << 20);
	write_file(dir.path / input, image);
	Outcome got = run(program_command(), dir.path, {0, 0, 128 << 10});
	EXPECT_EQ(got.status, 0) << got.out << got.err;
	EXPECT_TRUE(read_file(dir.path / header) == expected_header(image)) << "the header is not exact";
	EXPECT_EQ(listing(dir.path), converted);
}

// What a row needs that a leg may lack.
std::string why_left_out(const RunCase &c)
{
	if (options().windows && c.posix_only != nullptr)
		return c.posix_only;
	if (c.needs != nullptr && !fs::exists(c.needs))
		return std::string(c.needs) + " is missing";
	std::string why;
	if (c.limits.fault != nullptr)
		why = preload_unusable(options().fault_shim);
	if (why.empty() && c.limits.allocations_fail_from != 0)
		why = options().sanitized ? "AddressSanitizer's allocator takes the program's allocations"
		                          : preload_unusable(options().allocation_shim);
	if (why.empty() && c.limits.stdout_path != nullptr && options().emulated)
		why = "stdbuf's preloaded library cannot reach a program under an emulator";
	return why;
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Cases, Run,
                         testing::ValuesIn(leave_out_rows("Cases/Run.Behaves", run_cases(),
                                                          why_left_out)),
                         testing::PrintToStringParamName());
