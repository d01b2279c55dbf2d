// The built program end to end: each case in a directory of its own, and the
// round trip through real compilers.
//
//   run_test --program PATH [--launcher WORD]...
//            [--target posix|windows|windows64|emulated]
//            [--sanitized] [--consumer consumer.c]
//            [--compiler CC]... [--foreign-compiler CC]...
//            [--msvc-compiler CL]... [--pause-shim LIBRARY]
//            [--allocation-shim LIBRARY]
//
// --launcher runs the program (and what --foreign-compiler and
// --msvc-compiler build) under another command, such as wine, one word
// per --launcher.  --target emulated is a POSIX program under an emulator
// (qemu-user), where the cases that the emulator changes are skipped.
// --msvc-compiler takes a compiler with MSVC's command line (a clang-cl
// driver that knows its SDK).  --pause-shim and --allocation-shim are
// tests/pause_shim.cpp and tests/allocation_shim.cpp built, for the cases
// that need a moment or a failure inside the program.

#include "expected_text.h"
#include "worked_example.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Options {
	std::string program;
	std::vector<std::string> launcher;
	bool windows = false;
	bool windows64 = false;
	bool emulated = false;
	bool sanitized = false;
	std::string consumer;
	std::vector<std::string> compilers;
	std::vector<std::string> foreign_compilers;
	std::vector<std::string> msvc_compilers;
	std::string pause_shim;
	std::string allocation_shim;
};

Options &options()
{
	static Options opts;
	return opts;
}

bool in_ci()
{
	const char *ci = std::getenv("CI");
	return ci != nullptr && std::strcmp(ci, "true") == 0;
}

// --- running a command -----------------------------------------------------

// How a command is started.  Positional in the tables: file size, address
// space, stack, whether SIGXFSZ is ignored, whether it runs as nobody,
// where its standard output goes.
struct Limits {
	long long file_size = 0;     // RLIMIT_FSIZE, 0 for none
	long long address_space = 0; // RLIMIT_AS, 0 for none
	long long stack = 0;         // RLIMIT_STACK, 0 for none
	bool file_size_signal_ignored = true;
	bool unprivileged = false;
	// A file for standard output instead of the pipe the test reads.
	const char *stdout_path = nullptr;
	// SIGINT, SIGTERM and SIGHUP ignored, as nohup or a shell's background
	// job leaves them.
	bool interruptions_ignored = false;
	// Allocations of this many bytes or more fail, through the allocation
	// shim; 0 for none.
	long long allocations_fail_from = 0;
};

// Variables set in the command's environment.
using Environment = std::vector<std::pair<std::string, std::string>>;

// Exit statuses of the child itself, before the command runs.
const int chdir_failed = 126;
const int exec_failed = 127;
const int setuid_failed = 125;

struct Outcome {
	int status = -1; // exit status, or 128 + signal
	std::string out;
	std::string err;
};

struct Running {
	pid_t pid = -1;
	int out_fd = -1;
	int err_fd = -1;
	bool ended = false;
	int wstatus = 0;
};

// Reads what is there without waiting; false once the pipe is closed.
bool drain(int fd, std::string &into)
{
	char buf[65536];
	for (;;) {
		ssize_t n = read(fd, buf, sizeof buf);
		if (n > 0)
			into.append(buf, static_cast<std::size_t>(n));
		else
			return n < 0 && errno == EAGAIN;
	}
}

void set_limit(int resource, long long value)
{
	rlimit lim{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
	setrlimit(resource, &lim);
}

// In the child: become nobody, with no groups of root's left.
bool drop_privileges()
{
	passwd *nobody = getpwnam("nobody");
	return nobody != nullptr && setgroups(0, nullptr) == 0 &&
	       setgid(nobody->pw_gid) == 0 && setuid(nobody->pw_uid) == 0;
}

Running start(const std::vector<std::string> &argv, const fs::path &dir,
              const Limits &limits = {}, const Environment &environment = {})
{
	Running child;
	int out_pipe[2], err_pipe[2];
	if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) {
		ADD_FAILURE() << "pipe: " << std::strerror(errno);
		return child;
	}
	pid_t pid = fork();
	if (pid == 0) {
		int null_fd = open("/dev/null", O_RDONLY);
		dup2(null_fd, 0);
		dup2(limits.stdout_path != nullptr ? open(limits.stdout_path, O_WRONLY) : out_pipe[1], 1);
		dup2(err_pipe[1], 2);
		close(out_pipe[0]);
		close(err_pipe[0]);
		if (chdir(dir.c_str()) != 0)
			_exit(chdir_failed);
		signal(SIGXFSZ, limits.file_size_signal_ignored ? SIG_IGN : SIG_DFL);
		for (int signal_number : {SIGINT, SIGTERM, SIGHUP})
			signal(signal_number, limits.interruptions_ignored ? SIG_IGN : SIG_DFL);
		for (const auto &[name, value] : environment)
			setenv(name.c_str(), value.c_str(), 1);
		if (limits.file_size != 0)
			set_limit(RLIMIT_FSIZE, limits.file_size);
		if (limits.stack != 0)
			set_limit(RLIMIT_STACK, limits.stack);
		if (limits.address_space != 0)
			set_limit(RLIMIT_AS, limits.address_space);
		if (limits.unprivileged && !drop_privileges())
			_exit(setuid_failed);
		std::vector<char *> args;
		for (const auto &a : argv)
			args.push_back(const_cast<char *>(a.c_str()));
		args.push_back(nullptr);
		execvp(args[0], args.data());
		_exit(exec_failed);
	}
	close(out_pipe[1]);
	close(err_pipe[1]);
	fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);
	fcntl(err_pipe[0], F_SETFL, O_NONBLOCK);
	child.pid = pid;
	child.out_fd = out_pipe[0];
	child.err_fd = err_pipe[0];
	return child;
}

bool has_ended(Running &child)
{
	if (!child.ended && waitpid(child.pid, &child.wstatus, WNOHANG) == child.pid)
		child.ended = true;
	return child.ended;
}

// Collects output until the program itself has ended: helpers that a
// launcher leaves behind (Wine's server) may hold the pipes open longer.
// A program still running after `timeout_s` is killed and the test fails.
Outcome finish(Running &child, int timeout_s = 60)
{
	Outcome result;
	if (child.pid < 0)
		return result;
	bool out_open = true, err_open = true;
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
	for (;;) {
		if (std::chrono::steady_clock::now() > deadline) {
			ADD_FAILURE() << "the program did not end within " << timeout_s << " s";
			kill(child.pid, SIGKILL);
			deadline += std::chrono::hours(1);
		}
		pollfd fds[2] = {{out_open ? child.out_fd : -1, POLLIN, 0},
		                 {err_open ? child.err_fd : -1, POLLIN, 0}};
		poll(fds, 2, 20);
		bool ended = has_ended(child);
		if (out_open)
			out_open = drain(child.out_fd, result.out);
		if (err_open)
			err_open = drain(child.err_fd, result.err);
		if (ended)
			break;
	}
	close(child.out_fd);
	close(child.err_fd);
	child.pid = -1;
	if (WIFEXITED(child.wstatus))
		result.status = WEXITSTATUS(child.wstatus);
	else if (WIFSIGNALED(child.wstatus))
		result.status = 128 + WTERMSIG(child.wstatus);
	return result;
}

Outcome run(const std::vector<std::string> &argv, const fs::path &dir,
            const Limits &limits = {}, int timeout_s = 60, const Environment &environment = {})
{
	Running child = start(argv, dir, limits, environment);
	return finish(child, timeout_s);
}

std::vector<std::string> program_command(const std::vector<std::string> &args = {},
                                         const std::string &program = options().program)
{
	std::vector<std::string> argv = options().launcher;
	argv.push_back(program);
	argv.insert(argv.end(), args.begin(), args.end());
	return argv;
}

// --- files -----------------------------------------------------------------

struct TempDir {
	fs::path path;
	TempDir()
	{
		std::string templ = (fs::temp_directory_path() / "drv2h-test-XXXXXX").string();
		if (mkdtemp(&templ[0]) == nullptr)
			ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
		path = templ;
	}
	~TempDir()
	{
		std::error_code ec;
		fs::remove_all(path, ec);
	}
};

std::string read_file(const fs::path &path)
{
	std::ifstream in(path, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path &path, const std::string &bytes)
{
	std::ofstream(path, std::ios::binary) << bytes;
}

std::string counting_bytes(std::size_t n)
{
	std::string bytes(n, '\0');
	for (std::size_t i = 0; i < n; i++)
		bytes[i] = static_cast<char>(i + (i >> 8));
	return bytes;
}

void make_sparse(const fs::path &path, long long size)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(ftruncate(fd, size), 0);
	close(fd);
}

// What a directory holds, recursively; directories end in '/'.
std::set<std::string> listing(const fs::path &dir)
{
	std::set<std::string> names;
	for (const auto &entry : fs::recursive_directory_iterator(dir)) {
		std::string name = entry.path().lexically_relative(dir).string();
		if (entry.is_directory() && !entry.is_symlink())
			name += '/';
		names.insert(name);
	}
	return names;
}

// Enough of the input to tell whether the program changed it.
std::string fingerprint(const fs::path &path)
{
	struct stat st;
	if (lstat(path.c_str(), &st) != 0)
		return "absent";
	std::string print = std::to_string(st.st_mode) + " " +
	                    std::to_string(st.st_size) + " " +
	                    std::to_string(st.st_mtim.tv_sec) + "." +
	                    std::to_string(st.st_mtim.tv_nsec);
	if (S_ISREG(st.st_mode) && st.st_size <= (1 << 20))
		print += " " + read_file(path);
	return print;
}

// Text as the target's text mode writes it.
std::string platform_text(const std::string &text)
{
	return options().windows ? with_crlf(text) : text;
}

const char input[] = "drv.sys";
const char header[] = "_SYS_BIN.h";

// What the program itself wrote to standard error: AddressSanitizer reports
// an allocation it refuses even when it lets the program go on.
std::string program_stderr(const std::string &err)
{
	if (!options().sanitized)
		return err;
	std::string kept;
	std::size_t start = 0;
	while (start < err.size()) {
		std::size_t end = err.find('\n', start);
		end = end == std::string::npos ? err.size() : end + 1;
		std::string line = err.substr(start, end - start);
		if (line.find("WARNING: AddressSanitizer failed to allocate") == std::string::npos)
			kept += line;
		start = end;
	}
	return kept;
}

// What the command interpreter prints on Windows when del finds no header
// to delete: its own output, passed through, not the program's.
std::string interpreter_stderr(const fs::path &dir)
{
	std::error_code ec;
	if (!options().windows || fs::symlink_status(dir / header, ec).type() !=
	                              fs::file_type::not_found)
		return "";
	return platform_text("_SYS_BIN.h: File Not Found\n");
}

// --- the cases -------------------------------------------------------------

void example_input(const fs::path &dir)
{
	write_file(dir / input, counting_bytes(20));
}

void stale_header(const fs::path &dir)
{
	write_file(dir / header, std::string(5000, 'x') + "\n");
}

struct RunCase {
	const char *name;
	void (*setup)(const fs::path &dir);
	int status;
	const char *out;
	// The header expected afterwards, or null where none may be left.
	const char *header;
	std::set<std::string> files;
	std::vector<std::string> args = {};
	Limits limits = {};
	int runs = 1;
	// Where Windows differs: its output and status, or why the case cannot
	// be made there.
	const char *windows_out = nullptr;
	int windows_status = 0;
	const char *posix_only = nullptr;
	// A host file the case is made from, skipped where it is missing.
	const char *needs = nullptr;
	// Files that must still hold what the setup put in them.
	std::vector<std::pair<std::string, std::string>> kept = {};
};

const char no_output[] = "";
const char open_error[] = "open drv error.\n";
const char size_error[] = "size drv error.\n";
const char read_error[] = "read drv error.\n";
const char create_error[] = "create _SYS_BIN.h error.\n";
const char empty_header[] =
	"#define SYSDATALEN 0x0\n\nunsigned char gcbSYSData[] = \n\n\"\";\n\n";
const char line_end_header[] =
	"#define SYSDATALEN 0x5\n\nunsigned char gcbSYSData[] = \n\n"
	"\"\\x0D\\x0A\\x1A\\x0A\\x0D\";\n\n";
const char unprivileged_on_posix_only[] =
	"Wine refuses a prefix that belongs to another user, so it cannot run as nobody";
const char sysfs_short_file[] = "/sys/kernel/mm/transparent_hugepage/enabled";
const char full_device[] = "/dev/full";

const std::set<std::string> converted = {input, header};
const std::set<std::string> input_only = {input};

std::vector<RunCase> run_cases()
{
	return {
		{"road_of_one_run", example_input, 0, no_output, worked_example_header, converted},
		{"arguments_are_ignored", example_input, 0, no_output, worked_example_header,
		 converted, {"--help", "-o", "other.h", "drv.sys"}},
		{"stale_header_is_replaced",
		 [](const fs::path &dir) { example_input(dir); stale_header(dir); },
		 0, no_output, worked_example_header, converted},
		{"second_run_is_identical", example_input, 0, no_output, worked_example_header,
		 converted, {}, {}, 2},
		{"line_end_bytes_pass_unchanged",
		 [](const fs::path &dir) { write_file(dir / input, "\r\n\x1a\n\r"); },
		 0, no_output, line_end_header, converted},
		{"empty_input",
		 [](const fs::path &dir) { write_file(dir / input, ""); },
		 0, no_output, empty_header, converted},
		{"missing_input", [](const fs::path &) {}, 16, open_error, nullptr, {}},
		{"missing_input_removes_stale_header", stale_header, 16, open_error, nullptr, {}},
		{"header_name_is_a_busy_directory",
		 [](const fs::path &dir) {
			 example_input(dir);
			 fs::create_directory(dir / header);
			 write_file(dir / header / "keep", "kept");
		 },
		 25, create_error, nullptr, {input, "_SYS_BIN.h/", "_SYS_BIN.h/keep"}, {}, {}, 1,
		 nullptr, 0, nullptr, nullptr, {{"_SYS_BIN.h/keep", "kept"}}},
		{"header_name_is_an_empty_directory",
		 [](const fs::path &dir) {
			 example_input(dir);
			 fs::create_directory(dir / header);
		 },
		 25, create_error, nullptr, {input, "_SYS_BIN.h/"}},
		{"input_is_a_directory",
		 [](const fs::path &dir) { fs::create_directory(dir / input); },
		 16, size_error, nullptr, {"drv.sys/"}, {}, {}, 1,
		 // Windows cannot open a directory as a file at all.
		 open_error, 16},
		{"input_is_a_device",
		 [](const fs::path &dir) { fs::create_symlink("/dev/zero", dir / input); },
		 16, size_error, nullptr, input_only, {}, {}, 1, nullptr, 0,
		 "Windows has no /dev/zero to link to"},
		{"input_of_2_gib",
		 [](const fs::path &dir) { make_sparse(dir / input, 1LL << 31); },
		 16, size_error, nullptr, input_only},
		{"input_past_4_gib_is_not_wrapped",
		 [](const fs::path &dir) { make_sparse(dir / input, (1LL << 32) + 20); },
		 16, size_error, nullptr, input_only},
		{"blocks_cannot_be_allocated",
		 [](const fs::path &dir) {
			 write_file(dir / input, counting_bytes(1 << 20));
			 stale_header(dir);
		 },
		 16, read_error, nullptr, input_only, {},
		 [] {
			 Limits limits;
			 limits.allocations_fail_from = 64 << 10;
			 return limits;
		 }()},
		{"input_reads_short",
		 [](const fs::path &dir) { fs::create_symlink(sysfs_short_file, dir / input); },
		 16, read_error, nullptr, input_only, {}, {}, 1, nullptr, 0, nullptr,
		 sysfs_short_file},
		{"write_fails_in_a_one_block_header",
		 [](const fs::path &dir) { write_file(dir / input, counting_bytes(4096)); },
		 255, no_output, nullptr, input_only, {}, {8192, 0}},
		{"write_fails_part_way",
		 [](const fs::path &dir) {
			 write_file(dir / input, counting_bytes(1 << 20));
			 stale_header(dir);
		 },
		 255, no_output, nullptr, input_only, {}, {65536, 0}},
		{"file_size_limit_with_its_signal_at_default",
		 [](const fs::path &dir) {
			 write_file(dir / input, counting_bytes(1 << 20));
			 stale_header(dir);
		 },
		 255, no_output, nullptr, input_only, {}, {65536, 0, 0, false}, 1, nullptr, 0,
		 "Wine leaves SIGXFSZ at its default, so the signal kills it outright"},
		{"input_is_a_fifo_without_writer",
		 [](const fs::path &dir) {
			 ASSERT_EQ(mkfifo((dir / input).c_str(), 0644), 0);
			 stale_header(dir);
		 },
		 16, size_error, nullptr, input_only, {}, {}, 1, nullptr, 0,
		 "Windows has no FIFOs"},
		// Standard output line-buffered onto a full device: the printing
		// fails, the status stays the message's length.
		{"printing_fails_for_a_missing_input", stale_header, 16, no_output, nullptr, {}, {},
		 {0, 0, 0, true, false, full_device}},
		{"printing_fails_for_a_directory_under_the_header_name",
		 [](const fs::path &dir) {
			 example_input(dir);
			 fs::create_directory(dir / header);
		 },
		 25, no_output, nullptr, {input, "_SYS_BIN.h/"}, {}, {0, 0, 0, true, false, full_device}},
		{"read_only_directory_keeps_a_link_and_its_target",
		 [](const fs::path &dir) {
			 example_input(dir);
			 fs::create_directory(dir / "elsewhere");
			 write_file(dir / "elsewhere/target.h", "target\n");
			 fs::permissions(dir / "elsewhere/target.h", fs::perms(0666));
			 fs::create_symlink("elsewhere/target.h", dir / header);
			 fs::permissions(dir, fs::perms(0555));
		 },
		 25, create_error, nullptr, {input, header, "elsewhere/", "elsewhere/target.h"},
		 {}, {0, 0, 0, true, true}, 1, nullptr, 0, unprivileged_on_posix_only, nullptr,
		 {{"elsewhere/target.h", "target\n"}}},
		{"read_only_directory_keeps_a_writable_stale_header",
		 [](const fs::path &dir) {
			 example_input(dir);
			 stale_header(dir);
			 fs::permissions(dir / header, fs::perms(0666));
			 fs::permissions(dir, fs::perms(0555));
		 },
		 25, create_error, nullptr, converted, {}, {0, 0, 0, true, true}, 1, nullptr, 0,
		 unprivileged_on_posix_only, nullptr, {{header, std::string(5000, 'x') + "\n"}}},
	};
}

void PrintTo(const RunCase &c, std::ostream *os)
{
	*os << c.name;
}

class Run : public testing::TestWithParam<RunCase> {};

// Every case of the table is quick; one that blocks (a FIFO opened for
// reading waits for a writer) fails at this point instead of hanging.
const int case_timeout_s = 10;

TEST_P(Run, Behaves)
{
	const RunCase &c = GetParam();
	if (options().windows && c.posix_only != nullptr)
		GTEST_SKIP() << c.posix_only;
	if (c.needs != nullptr && !fs::exists(c.needs))
		GTEST_SKIP() << c.needs << " is missing";
	bool windows_differs = options().windows && c.windows_out != nullptr;
	std::string expected_out = platform_text(windows_differs ? c.windows_out : c.out);
	int expected_status = windows_differs ? c.windows_status : c.status;

	TempDir dir;
	c.setup(dir.path);
	std::string before = fingerprint(dir.path / input);
	// nobody may not reach the build tree (a checkout under a private
	// directory), so an unprivileged case runs a copy of the program.
	TempDir program_dir;
	std::string program = options().program;
	if (c.limits.unprivileged) {
		program = (program_dir.path / fs::path(program).filename()).string();
		fs::copy_file(options().program, program);
		fs::permissions(program_dir.path, fs::perms(0755));
	}
	std::vector<std::string> command = program_command(c.args, program);
	Environment environment;
	if (c.limits.allocations_fail_from != 0) {
		if (options().windows || options().emulated)
			GTEST_SKIP() << "the failure is made by a library preloaded into a native POSIX "
			                "program";
		if (options().sanitized)
			GTEST_SKIP() << "AddressSanitizer's allocator takes the program's allocations";
		if (options().allocation_shim.empty())
			GTEST_SKIP() << "no --allocation-shim given";
		environment.emplace_back("LD_PRELOAD", options().allocation_shim);
		environment.emplace_back("DRV2H_TEST_FAIL_ALLOCATIONS_FROM",
		                         std::to_string(c.limits.allocations_fail_from));
	}
	if (c.limits.stdout_path != nullptr && !options().windows) {
		// Line-buffered, each message goes to the device as it is printed,
		// as onto a terminal.  The Windows runtime buffers a file fully.
		if (options().emulated)
			GTEST_SKIP() << "stdbuf's preloaded library cannot reach a program under an emulator";
		command.insert(command.begin(), {"stdbuf", "-oL"});
		if (options().sanitized)
			environment.emplace_back("ASAN_OPTIONS", "verify_asan_link_order=0");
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
		EXPECT_EQ(fingerprint(dir.path / input), before);
	}
	for (const auto &[name, bytes] : c.kept)
		EXPECT_EQ(read_file(dir.path / name), bytes) << name;
}

INSTANTIATE_TEST_SUITE_P(Cases, Run, testing::ValuesIn(run_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// --- interrupted and overlapping runs ---------------------------------------

std::string expected_header(const std::string &image)
{
	return platform_text(reference_header(
		reinterpret_cast<const unsigned char *>(image.data()), image.size()));
}

// The size of the largest file whose name begins with the header's: the
// temporary header, or the header itself where a run writes it in place.
long long largest_header_file(const fs::path &dir)
{
	long long largest = -1;
	std::error_code ec;
	for (const auto &entry : fs::directory_iterator(dir, ec)) {
		std::string name = entry.path().filename().string();
		if (name.compare(0, sizeof header - 1, header) == 0)
			largest = std::max(largest, static_cast<long long>(entry.file_size(ec)));
	}
	return largest;
}

struct InterruptCase {
	const char *name;
	int signal;
	// What the Windows program under Wine gives: the status, and whether
	// the temporary header is gone too.  Wine turns SIGINT into a console
	// Ctrl-C; it ends the process outright on the others.
	int windows_status;
	bool windows_cleans_up;
	// Ignored by the parent: then the run must go on to the whole header.
	bool ignored = false;
	// The sparse image's size, when not the usual 256 MiB.
	long long image_size = 0;
};

void PrintTo(const InterruptCase &c, std::ostream *os)
{
	*os << c.name;
}

// STATUS_CONTROL_C_EXIT as a POSIX exit status.
const int windows_ctrl_c_status = 0xC000013A & 0xFF;

std::vector<InterruptCase> interrupt_cases()
{
	return {
		{"SIGTERM", SIGTERM, 128 + SIGTERM, false},
		{"SIGINT", SIGINT, windows_ctrl_c_status, true},
		{"SIGHUP", SIGHUP, 128 + SIGHUP, false},
		{"SIGKILL", SIGKILL, 128 + SIGKILL, false},
		{"SIGINT_ignored", SIGINT, 0, true, true},
		{"SIGTERM_ignored", SIGTERM, 0, true, true},
		{"SIGHUP_ignored", SIGHUP, 0, true, true},
		// Early in a run near the largest image: the image streams, so the
		// temporary header is there at once.
		{"SIGINT_early_in_a_1900_MiB_run", SIGINT, windows_ctrl_c_status, true, false,
		 1900LL << 20},
	};
}

class Interrupt : public testing::TestWithParam<InterruptCase> {};

// Whether two files hold the same bytes, read a block at a time.
bool same_contents(const fs::path &a, const fs::path &b)
{
	std::ifstream in_a(a, std::ios::binary), in_b(b, std::ios::binary);
	if (!in_a || !in_b)
		return false;
	std::vector<char> block_a(1 << 20), block_b(1 << 20);
	for (;;) {
		in_a.read(block_a.data(), static_cast<std::streamsize>(block_a.size()));
		in_b.read(block_b.data(), static_cast<std::streamsize>(block_b.size()));
		if (in_a.gcount() != in_b.gcount() ||
		    !std::equal(block_a.begin(), block_a.begin() + in_a.gcount(), block_b.begin()))
			return false;
		if (in_a.gcount() == 0)
			return true;
	}
}

// A sparse image of 256 MiB makes a header of 1.1 GB, about a second of
// writing; the signal comes once the header being written has passed 1 MiB.
TEST_P(Interrupt, LeavesNoHeader)
{
	const InterruptCase &c = GetParam();
	const long long image_size = c.image_size != 0 ? c.image_size : 256LL << 20;
	if (c.ignored && c.signal == SIGINT && options().windows)
		GTEST_SKIP() << "Wine installs its own SIGINT handler, so a SIGINT that the parent "
		                "ignores still reaches the program as a console Ctrl-C";
	const long long written_before_signal = 1 << 20;
	TempDir dir;
	make_sparse(dir.path / input, image_size);
	stale_header(dir.path);
	std::string before = fingerprint(dir.path / input);

	Limits limits;
	limits.interruptions_ignored = c.ignored;
	Running child = start(program_command(), dir.path, limits);
	bool caught = false;
	for (int waited_ms = 0; waited_ms < 120000 && !has_ended(child); waited_ms++) {
		if (largest_header_file(dir.path) >= written_before_signal) {
			caught = kill(child.pid, c.signal) == 0;
			break;
		}
		usleep(1000);
	}
	Outcome got = finish(child);
	ASSERT_TRUE(caught) << "the run ended, or wrote nothing, before it could be signalled; status "
	                    << got.status;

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
                         [](const auto &info) { return std::string(info.param.name); });

// Four runs at once in one directory, the header's name read over and over
// while they run: it may be absent, but whenever it is there it holds the
// whole header.
TEST(Overlap, FourRunsNeverShowAPartialHeader)
{
	const int run_count = 4;
	TempDir dir;
	std::string image = counting_bytes(16 << 20);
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
	EXPECT_EQ(partial, 0) << "of " << reads << " reads of the name while the runs went on";
	EXPECT_TRUE(read_file(dir.path / header) == expected) << "the header is not exact";
	EXPECT_EQ(listing(dir.path), converted);
}

// A file planted under the run's first temporary name, and SIGINT while
// the run steps past it: the handler removes only the run's own file.
TEST(TakenName, InterruptionLeavesAPlantedFile)
{
	if (options().windows || options().emulated)
		GTEST_SKIP() << "the moment is made by a library preloaded into a native POSIX program";
	if (options().pause_shim.empty())
		GTEST_SKIP() << "no --pause-shim given";
	TempDir dir, control;
	example_input(dir.path);
	const fs::path start_mark = control.path / "start", paused_mark = control.path / "paused";
	Environment environment = {{"LD_PRELOAD", options().pause_shim},
	                           {"DRV2H_TEST_START", start_mark.string()},
	                           {"DRV2H_TEST_PAUSED", paused_mark.string()},
	                           {"DRV2H_TEST_PAUSE_MS", "1000"}};
	if (options().sanitized)
		environment.emplace_back("ASAN_OPTIONS", "verify_asan_link_order=0");
	Running child = start(program_command(), dir.path, {}, environment);
	const std::string planted = std::string(header) + "." + std::to_string(child.pid) + ".0.tmp";
	const std::string planted_bytes = "another process's file\n";
	write_file(dir.path / planted, planted_bytes);
	write_file(start_mark, "");
	bool signalled = false;
	for (int waited_ms = 0; waited_ms < 20000 && !has_ended(child); waited_ms++) {
		if (fs::exists(paused_mark)) {
			signalled = kill(child.pid, SIGINT) == 0;
			break;
		}
		usleep(1000);
	}
	Outcome got = finish(child);
	ASSERT_TRUE(signalled) << "the run never stepped past the planted name; status " << got.status
	                       << got.out << got.err;
	EXPECT_EQ(got.status, 128 + SIGINT);
	EXPECT_EQ(read_file(dir.path / planted), planted_bytes);
	EXPECT_EQ(listing(dir.path), (std::set<std::string>{input, planted}));
}

// What a command prints, or nothing when it fails.
std::string command_output(const std::string &command)
{
	std::string output;
	std::FILE *pipe = popen(command.c_str(), "r");
	if (pipe == nullptr)
		return output;
	char buf[256];
	while (std::fgets(buf, sizeof buf, pipe) != nullptr)
		output += buf;
	if (pclose(pipe) != 0)
		return "";
	while (!output.empty() && output.back() == '\n')
		output.pop_back();
	return output;
}

bool succeeds(const std::string &command)
{
	return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// An ext4 file system in an image file, mounted through a loop device
// until the end of the scope.
struct LoopMount {
	fs::path dir;
	std::string device;
	bool mounted = false;
	LoopMount(const fs::path &image, const fs::path &mount_point) : dir(mount_point)
	{
		fs::create_directories(dir);
		device = command_output("losetup -f --show '" + image.string() + "'");
		mounted = !device.empty() && succeeds("mount " + device + " '" + dir.string() + "'");
	}
	~LoopMount()
	{
		if (mounted)
			(void)succeeds("umount '" + dir.string() + "'");
		if (!device.empty())
			(void)succeeds("losetup -d " + device);
	}
};

// A power cut a few seconds after a successful run, made by copying the
// disk (the image behind the loop device) once ext4 has committed its
// journal (every 5 s) but before it writes back the data (after 30 s by
// default): the copy, mounted, holds no header, the old one, or the whole
// new one; never one that is empty or cut short.
TEST(Crash, CopyOfTheDiskHoldsNoPartialHeader)
{
	const int seconds_after_run = 7;
	if (geteuid() != 0)
		GTEST_SKIP() << "loop devices and mounts need root";
	TempDir work;
	const fs::path disk = work.path / "disk.img", copy = work.path / "copy.img";
	make_sparse(disk, 64 << 20);
	if (!succeeds("mkfs.ext4 -q -F '" + disk.string() + "'"))
		GTEST_SKIP() << "mkfs.ext4 cannot make a file system here";
	const std::string image = counting_bytes(1 << 20);
	const std::string old_header = std::string(5000, 'x') + "\n";
	{
		LoopMount mount(disk, work.path / "mounted");
		if (!mount.mounted)
			GTEST_SKIP() << "a loop device cannot be set up or mounted here";
		write_file(mount.dir / input, image);
		write_file(mount.dir / header, old_header);
		sync();
		Outcome got = run(program_command(), mount.dir);
		ASSERT_EQ(got.status, 0) << got.out << got.err;
		sleep(seconds_after_run);
		fs::copy_file(disk, copy);
	}
	LoopMount after_crash(copy, work.path / "after crash");
	ASSERT_TRUE(after_crash.mounted) << "the copy of the disk does not mount";
	const fs::path found = after_crash.dir / header;
	std::error_code ec;
	if (!fs::exists(found, ec))
		return;
	std::string held = read_file(found);
	EXPECT_TRUE(held == old_header || held == expected_header(image))
		<< "the header after the crash is neither the old one nor the whole new one, but "
		<< held.size() << " bytes";
}

// The command interpreter that the Windows program started in dir for its
// removal command, or -1: Wine gives it the command line it was handed.
pid_t removal_interpreter(const fs::path &dir)
{
	std::error_code ec;
	for (const auto &entry : fs::directory_iterator("/proc", ec)) {
		const std::string pid = entry.path().filename().string();
		if (pid.find_first_not_of("0123456789") != std::string::npos)
			continue;
		std::string command_line = read_file(entry.path() / "cmdline");
		std::replace(command_line.begin(), command_line.end(), '\0', ' ');
		if (command_line.find("del /q _SYS_BIN.h") == std::string::npos)
			continue;
		if (fs::read_symlink(entry.path() / "cwd", ec) == dir)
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

// The image streams through a block of its own: a 256 MiB image converts
// under an address-space limit of 64 MiB, to the header an unlimited run
// writes.
TEST(Memory, LargeImageUnderASmallAddressSpace)
{
	if (options().windows || options().emulated)
		GTEST_SKIP() << "Wine and qemu-user reserve more address space than the limit";
	if (options().sanitized)
		GTEST_SKIP() << "AddressSanitizer cannot start under an address-space limit";
	const long long image_size = 256LL << 20;
	TempDir dir, reference;
	make_sparse(dir.path / input, image_size);
	make_sparse(reference.path / input, image_size);
	Limits limits;
	limits.address_space = 64LL << 20;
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
	make_sparse(dir.path / input, 512LL << 20);
	Running child = start(program_command(), dir.path);
	bool shrunk = false;
	for (int waited_ms = 0; waited_ms < 60000 && !has_ended(child); waited_ms++) {
		if (largest_header_file(dir.path) > 0) {
			shrunk = truncate((dir.path / input).c_str(), 0) == 0;
			break;
		}
		usleep(1000);
	}
	Outcome got = finish(child);
	ASSERT_TRUE(shrunk) << "the run ended before the image could shrink; status " << got.status;
	EXPECT_EQ(got.status, 16);
	EXPECT_EQ(got.out, platform_text(read_error));
	EXPECT_EQ(listing(dir.path), input_only);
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

// --- the round trip --------------------------------------------------------

struct Image {
	const char *name;
	std::string bytes;
};

std::vector<Image> round_trip_images()
{
	std::string every_value;
	for (int round = 0; round < 16; round++)
		for (int b = 0; b < 256; b++)
			every_value += static_cast<char>(b ^ round);
	std::string mebibyte(1 << 20, '\0');
	unsigned state = 12345;
	for (auto &byte : mebibyte) {
		state = state * 1103515245u + 12345u;
		byte = static_cast<char>(state >> 24);
	}
	return {
		{"empty", ""},
		{"one_byte", "\xFF"},
		{"one_line", counting_bytes(16)},
		{"seventeen_bytes", "\r\n\x1a" + counting_bytes(14)},
		{"every_value_4_KiB", every_value},
		// Its literal, terminating zero included, just past the 65,535
		// bytes that older MSVC accepts.
		{"65535_bytes", counting_bytes(65535)},
		{"one_MiB", mebibyte},
	};
}

std::string find_in_path(const std::string &name)
{
	const char *path = std::getenv("PATH");
	std::string dirs = path != nullptr ? path : "";
	std::size_t start = 0;
	while (start <= dirs.size()) {
		std::size_t end = dirs.find(':', start);
		if (end == std::string::npos)
			end = dirs.size();
		fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
		if (access(candidate.c_str(), X_OK) == 0)
			return candidate.string();
		start = end + 1;
	}
	return "";
}

bool is_cplusplus(const std::string &compiler)
{
	return compiler.find("++") != std::string::npos;
}

// How a consumer is built: by a compiler of the build machine, by a cross
// compiler with GCC's command line, or by one with MSVC's.
enum class Compiler { native, foreign, msvc };

void check_consumer(const fs::path &dir, const std::string &compiler, Compiler kind,
                    const std::string &image)
{
	SCOPED_TRACE(compiler);
	if (compiler.find('/') == std::string::npos && find_in_path(compiler).empty()) {
		if (in_ci())
			ADD_FAILURE() << compiler << " is not installed";
		else
			std::printf("[  NOTE    ] %s not found, not tried\n", compiler.c_str());
		return;
	}
	bool foreign = kind != Compiler::native;
	std::string exe = "consumer-" + fs::path(compiler).filename().string() +
	                  (foreign && options().windows ? ".exe" : "");
	Outcome built;
	if (kind == Compiler::msvc) {
		// MSVC's options begin with '/', as absolute paths do here, so the
		// source is named relative to the directory the compiler runs in.
		fs::copy_file(options().consumer, dir / "consumer.c",
		              fs::copy_options::overwrite_existing);
		built = run({compiler, "/nologo", "/W4", "/WX", "/TC", "/Fe" + exe, "consumer.c"}, dir);
	} else {
		built = run({compiler, "-Wall", "-Wextra", "-Werror", "-x",
		             is_cplusplus(compiler) ? "c++" : "c", "-I", dir.string(),
		             options().consumer, "-x", "none", "-o", (dir / exe).string()},
		            dir);
	}
	ASSERT_EQ(built.status, 0) << built.out << built.err;
	std::vector<std::string> argv;
	if (foreign)
		argv = options().launcher;
	argv.push_back("./" + exe);
	argv.push_back("written.bin");
	Outcome ran = run(argv, dir);
	ASSERT_EQ(ran.status, 0) << ran.err;
	EXPECT_TRUE(read_file(dir / "written.bin") == image)
		<< "the array differs from the image";
}

void PrintTo(const Image &image, std::ostream *os)
{
	*os << image.name;
}

class RoundTrip : public testing::TestWithParam<Image> {};

TEST_P(RoundTrip, CompilersGetTheImageBack)
{
	if (options().consumer.empty())
		GTEST_SKIP() << "no --consumer given";
	TempDir dir;
	write_file(dir.path / input, GetParam().bytes);
	Outcome got = run(program_command(), dir.path);
	ASSERT_EQ(got.status, 0) << got.out << got.err;
	for (const auto &compiler : options().compilers)
		check_consumer(dir.path, compiler, Compiler::native, GetParam().bytes);
	for (const auto &compiler : options().foreign_compilers)
		check_consumer(dir.path, compiler, Compiler::foreign, GetParam().bytes);
	for (const auto &compiler : options().msvc_compilers)
		check_consumer(dir.path, compiler, Compiler::msvc, GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(Images, RoundTrip, testing::ValuesIn(round_trip_images()),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace

int main(int argc, char **argv)
{
	testing::InitGoogleTest(&argc, argv);
	Options &opts = options();
	for (int i = 1; i < argc; i++) {
		std::string arg = argv[i];
		bool has_value = i + 1 < argc;
		if (arg == "--program" && has_value)
			opts.program = fs::absolute(argv[++i]).string();
		else if (arg == "--launcher" && has_value)
			opts.launcher.push_back(argv[++i]);
		else if (arg == "--target" && has_value) {
			std::string target = argv[++i];
			opts.windows = target == "windows" || target == "windows64";
			opts.windows64 = target == "windows64";
			opts.emulated = target == "emulated";
		}
		else if (arg == "--sanitized")
			opts.sanitized = true;
		else if (arg == "--consumer" && has_value)
			opts.consumer = fs::absolute(argv[++i]).string();
		else if (arg == "--compiler" && has_value)
			opts.compilers.push_back(argv[++i]);
		else if (arg == "--foreign-compiler" && has_value)
			opts.foreign_compilers.push_back(argv[++i]);
		else if (arg == "--msvc-compiler" && has_value)
			opts.msvc_compilers.push_back(argv[++i]);
		else if (arg == "--pause-shim" && has_value)
			opts.pause_shim = fs::absolute(argv[++i]).string();
		else if (arg == "--allocation-shim" && has_value)
			opts.allocation_shim = fs::absolute(argv[++i]).string();
		else {
			std::fprintf(stderr, "run_test: unknown argument %s\n", arg.c_str());
			return 2;
		}
	}
	if (GTEST_FLAG_GET(list_tests))
		return RUN_ALL_TESTS();
	if (opts.program.empty()) {
		std::fprintf(stderr, "run_test: --program is required\n");
		return 2;
	}
	if (!opts.launcher.empty()) {
		// The launcher's first start may set itself up (Wine creates its
		// prefix) and say so; that is not the program's output.
		TempDir warm_up;
		run(program_command(), warm_up.path);
	}
	return RUN_ALL_TESTS();
}
