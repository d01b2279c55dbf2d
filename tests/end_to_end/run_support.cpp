// The end-to-end cases' shared support: see run_support.h.

#include "run_support.h"

#include "expected_text.h"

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
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <thread>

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

namespace {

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

// nobody's ids, looked up before the fork.
struct Nobody {
	bool found = false;
	uid_t uid = 0;
	gid_t gid = 0;
};

Nobody find_nobody()
{
	Nobody nobody;
	if (passwd *entry = getpwnam("nobody"); entry != nullptr)
		nobody = {true, entry->pw_uid, entry->pw_gid};
	return nobody;
}

// This process's environment with `changes` over it, as NAME=VALUE.
std::vector<std::string> child_environment(const Environment &changes)
{
	std::vector<std::string> entries;
	for (char **entry = environ; *entry != nullptr; entry++) {
		std::string text = *entry;
		std::string name = text.substr(0, text.find('='));
		bool changed = std::any_of(changes.begin(), changes.end(),
		                           [&](const auto &change) { return change.first == name; });
		if (!changed)
			entries.push_back(text);
	}
	for (const auto &[name, value] : changes)
		entries.push_back(std::string(name).append("=").append(value));
	return entries;
}

std::vector<char *> pointers_to(std::vector<std::string> &strings)
{
	std::vector<char *> pointers;
	for (auto &s : strings)
		pointers.push_back(s.data());
	pointers.push_back(nullptr);
	return pointers;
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

} // namespace

Running start(const std::vector<std::string> &argv, const fs::path &dir,
              const Limits &limits, const Environment &environment)
{
	Running child;
	// Everything the child needs is made here: between the fork and the
	// exec it makes system calls only, no look-up and no allocation.
	std::vector<std::string> arg_strings = argv;
	std::vector<char *> args = pointers_to(arg_strings);
	// Wine keeps its server's directory in TMPDIR, shared by every run, so
	// a program under the launcher keeps its own.  A native tool (a
	// compiler of the round trip, in every leg) takes the harness's, which
	// the janitor removes: a compiler killed with its case leaves its
	// temporary files.
	Environment changes = environment;
	const bool sets_temp = std::any_of(environment.begin(), environment.end(),
	                                   [](const auto &change) { return change.first == "TMPDIR"; });
	const std::vector<std::string> &launcher = options().launcher;
	const bool under_launcher = !launcher.empty() && argv.size() >= launcher.size() &&
	                            std::equal(launcher.begin(), launcher.end(), argv.begin());
	if (!options().tool_temp.empty() && !under_launcher && !sets_temp)
		changes.emplace_back("TMPDIR", options().tool_temp);
	if (limits.fault != nullptr)
		fail_through_fault_shim(changes, limits.fault);
	std::vector<std::string> env_strings = child_environment(changes);
	std::vector<char *> envp = pointers_to(env_strings);
	const Nobody nobody = limits.unprivileged ? find_nobody() : Nobody{};
	const char *dir_name = dir.c_str();
	int out_pipe[2], err_pipe[2];
	if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
		ADD_FAILURE() << "pipe2: " << std::strerror(errno);
		return child;
	}
	// A pipe whose reader is gone before the program starts, so that its
	// first write finds none.
	int gone_pipe[2] = {-1, -1};
	if (limits.stdout_reader_gone) {
		if (pipe2(gone_pipe, O_CLOEXEC) != 0) {
			ADD_FAILURE() << "pipe2: " << std::strerror(errno);
			return child;
		}
		close(gone_pipe[0]);
	}
	// Opened here, close-on-exec like every other descriptor of the
	// harness's own, so that the program starts with 0, 1 and 2 only.
	const int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
	const int out_file =
		limits.stdout_path != nullptr ? open(limits.stdout_path, O_WRONLY | O_CLOEXEC) : -1;
	if (null_in < 0 || (limits.stdout_path != nullptr && out_file < 0)) {
		ADD_FAILURE() << "open: " << std::strerror(errno);
		return child;
	}
	pid_t pid = fork();
	if (pid == 0) {
		int out_fd = limits.stdout_path != nullptr ? out_file
		             : limits.stdout_reader_gone  ? gone_pipe[1]
		                                          : out_pipe[1];
		if (limits.stdin_closed)
			close(0);
		else
			dup2(null_in, 0);
		dup2(out_fd, 1);
		dup2(err_pipe[1], 2);
		// Whatever the harness inherited without close-on-exec (a jobserver's
		// pipe) is not the program's either.
		if (close_range(3, ~0U, 0) != 0)
			for (int fd = 3; fd < 1024; fd++)
				close(fd);
		if (chdir(dir_name) != 0)
			_exit(chdir_failed);
		if (limits.umask >= 0)
			umask(static_cast<mode_t>(limits.umask));
		signal(SIGXFSZ, limits.file_size_signal_ignored ? SIG_IGN : SIG_DFL);
		signal(SIGPIPE, SIG_DFL);
		for (const CaughtSignal &caught : caught_signals)
			signal(caught.number, limits.interruptions_ignored ? SIG_IGN : SIG_DFL);
		if (limits.file_size != 0)
			set_limit(RLIMIT_FSIZE, limits.file_size);
		if (limits.stack != 0)
			set_limit(RLIMIT_STACK, limits.stack);
		// A run ended by a fault leaves no core file among the case's files.
		set_limit(RLIMIT_CORE, 0);
		if (limits.address_space != 0)
			set_limit(RLIMIT_AS, limits.address_space);
		if (limits.unprivileged &&
		    !(nobody.found && setgroups(0, nullptr) == 0 && setgid(nobody.gid) == 0 &&
		      setuid(nobody.uid) == 0))
			_exit(setuid_failed);
		execvpe(args[0], args.data(), envp.data());
		_exit(exec_failed);
	}
	close(out_pipe[1]);
	close(err_pipe[1]);
	close(null_in);
	if (out_file >= 0)
		close(out_file);
	if (gone_pipe[1] >= 0)
		close(gone_pipe[1]);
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
void collect(Running &child)
{
	if (child.out_open)
		child.out_open = drain(child.out_fd, child.out);
	if (child.err_open)
		child.err_open = drain(child.err_fd, child.err);
}

Outcome finish(Running &child, int timeout_s)
{
	Outcome result;
	if (child.pid < 0)
		return result;
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
	for (;;) {
		if (std::chrono::steady_clock::now() > deadline) {
			ADD_FAILURE() << "the program did not end within " << timeout_s << " s";
			kill(child.pid, SIGKILL);
			deadline += std::chrono::hours(1);
		}
		pollfd fds[2] = {{child.out_open ? child.out_fd : -1, POLLIN, 0},
		                 {child.err_open ? child.err_fd : -1, POLLIN, 0}};
		poll(fds, 2, 20);
		bool ended = has_ended(child);
		collect(child);
		if (ended)
			break;
	}
	close(child.out_fd);
	close(child.err_fd);
	child.pid = -1;
	result.out = child.out;
	result.err = child.err;
	if (WIFEXITED(child.wstatus))
		result.status = WEXITSTATUS(child.wstatus);
	else if (WIFSIGNALED(child.wstatus))
		result.status = 128 + WTERMSIG(child.wstatus);
	return result;
}

Outcome run(const std::vector<std::string> &argv, const fs::path &dir,
            const Limits &limits, int timeout_s, const Environment &environment)
{
	Running child = start(argv, dir, limits, environment);
	return finish(child, timeout_s);
}

bool wait_until(Running &child, std::chrono::milliseconds timeout,
                const std::function<bool()> &ready)
{
	const auto deadline = std::chrono::steady_clock::now() + timeout;
	while (!has_ended(child)) {
		if (ready())
			return true;
		if (std::chrono::steady_clock::now() > deadline)
			return false;
		usleep(200);
	}
	return false;
}

std::vector<std::string> program_command(const std::vector<std::string> &args,
                                         const std::string &program)
{
	std::vector<std::string> argv = options().launcher;
	argv.push_back(program);
	argv.insert(argv.end(), args.begin(), args.end());
	return argv;
}

// --- files -----------------------------------------------------------------

namespace {

// Whether others may search every directory from the root down to `dir`.
bool searchable_by_others(const fs::path &dir)
{
	std::error_code ec;
	for (fs::path at = fs::absolute(dir, ec); !at.empty(); at = at.parent_path()) {
		if ((fs::status(at, ec).permissions() & fs::perms::others_exec) == fs::perms::none)
			return false;
		if (at == at.root_path())
			break;
	}
	return true;
}

} // namespace

std::string test_name_prefix()
{
	const char *run = std::getenv("DRV2H_TEST_RUN");
	return run != nullptr && run[0] != '\0' ? "drv2h-test-" + std::string(run) + "-"
	                                        : "drv2h-test-";
}

TempDir::TempDir(bool reachable_by_nobody)
{
	fs::path base = fs::temp_directory_path();
	if (reachable_by_nobody && !searchable_by_others(base))
		base = "/tmp";
	// The name is drawn and given to the janitor before the directory is
	// made, so that no moment leaves a directory the janitor does not know.
	static std::mt19937_64 draw(std::random_device{}());
	const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
	const int attempts = 100;
	for (int attempt = 0; attempt < attempts; attempt++) {
		std::string name = test_name_prefix();
		for (int i = 0; i < 6; i++)
			name += letters[draw() % (sizeof letters - 1)];
		path = base / name;
		leave_directory_to_janitor(path);
		if (mkdir(path.c_str(), 0700) == 0)
			return;
		const int error = errno;
		forget_directory_of_janitor(path);
		errno = error;
		if (error != EEXIST)
			break;
	}
	ADD_FAILURE() << "mkdir " << path << ": " << std::strerror(errno);
}

TempDir::~TempDir()
{
	std::error_code ec;
	fs::remove_all(path, ec);
}

int open_without_waiting_for_the_run(const fs::path &image)
{
	long long break_time_s = 45;
	std::istringstream(read_file("/proc/sys/fs/lease-break-time")) >> break_time_s;
	const long long wait_ms = std::min(5000LL, 500 * break_time_s);
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
	for (;;) {
		int fd = open(image.c_str(), O_WRONLY | O_NONBLOCK);
		if (fd >= 0 || errno != EWOULDBLOCK || std::chrono::steady_clock::now() > deadline)
			return fd;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
}

Environment wine_environment_of_nobody(const fs::path &dir)
{
	const char *prefix = std::getenv("WINEPREFIX");
	const Nobody nobody = find_nobody();
	if (prefix == nullptr || !nobody.found) {
		ADD_FAILURE() << "no WINEPREFIX to copy, or no user nobody";
		return {};
	}
	const fs::path copy = dir / "wineprefix", temp = dir / "tmp";
	// The prefix's files as links to its own, since they are hundreds of
	// megabytes and nobody only reads them, in directories of nobody's;
	// copied where they cannot be linked (another file system).  The
	// registry, which the server writes anew, is the copy's own.
	const char *registry[] = {"system.reg", "user.reg", "userdef.reg"};
	std::error_code ec;
	const auto links = fs::copy_options::recursive | fs::copy_options::copy_symlinks;
	fs::copy(prefix, copy, links | fs::copy_options::create_hard_links, ec);
	if (ec) {
		(void)fs::remove_all(copy, ec);
		fs::copy(prefix, copy, links, ec);
	}
	// What becomes nobody's: not the linked files, which are the prefix's.
	std::vector<fs::path> given = {copy, temp};
	for (const char *file : registry)
		if (!ec && fs::remove(copy / file, ec) &&
		    fs::copy_file(fs::path(prefix) / file, copy / file, ec))
			given.push_back(copy / file);
	// Debian's Wine names its server's directory, under TMPDIR, in the
	// prefix: the one of the prefix's owner, which nobody may not enter.
	if (!ec)
		(void)fs::remove(copy / "wineserver", ec);
	if (!ec)
		(void)fs::create_directory(temp, ec);
	if (ec) {
		ADD_FAILURE() << "copying " << prefix << " into " << dir << ": " << ec.message();
		return {};
	}
	fs::permissions(dir, fs::perms(0755));
	fs::permissions(temp, fs::perms(0700));
	for (auto at = fs::recursive_directory_iterator(copy, ec); !ec && at != fs::end(at);
	     at.increment(ec))
		if (at->is_symlink() || at->is_directory())
			given.push_back(at->path());
	bool owned = !ec;
	for (const fs::path &path : given)
		owned = owned && lchown(path.c_str(), nobody.uid, nobody.gid) == 0;
	if (!owned) {
		ADD_FAILURE() << "giving " << copy << " to nobody: "
		              << (ec ? ec.message() : std::strerror(errno));
		return {};
	}
	const Environment environment = {{"WINEPREFIX", copy.string()}, {"TMPDIR", temp.string()}};
	// The prefix's first program starts Wine's own services beside it
	// (winedevice.exe and the rest), which keep that program's standard
	// error as theirs, and under load one of them may crash and say so
	// there: a program of the harness's starts them, not the case's run.
	std::vector<std::string> first = options().launcher;
	first.insert(first.end(), {"cmd", "/c", "exit"});
	Limits limits;
	limits.unprivileged = true;
	(void)run(first, "/", limits, 60, environment);
	return environment;
}

void stop_wine_server_of_nobody(const Environment &environment)
{
	Limits limits;
	limits.unprivileged = true;
	const Outcome got = run({"wineserver", "-k"}, "/", limits, 30, environment);
	// A server that had gone already answers 1.
	EXPECT_TRUE(got.status == 0 || got.status == 1) << got.status << got.err;
	// It writes the prefix's registry out as it ends, and the prefix is
	// removed after this.
	const Outcome ended = run({"wineserver", "-w"}, "/", limits, 30, environment);
	EXPECT_EQ(ended.status, 0) << ended.err;
}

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
	std::ostringstream print;
	print << st.st_mode << ' ' << st.st_size << ' ' << st.st_mtim.tv_sec << '.'
	      << st.st_mtim.tv_nsec;
	if (S_ISREG(st.st_mode) && st.st_size <= (1 << 20))
		print << ' ' << read_file(path);
	return print.str();
}

// Text as the target's text mode writes it.
std::string platform_text(const std::string &text)
{
	return options().windows ? with_crlf(text) : text;
}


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

std::string expected_header(const std::string &image)
{
	return platform_text(reference_header(
		reinterpret_cast<const unsigned char *>(image.data()), image.size()));
}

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

LoopMount::LoopMount(const fs::path &image, const fs::path &mount_point) : dir(mount_point)
{
	if (!options().own_mount_namespace) {
		why = "the harness has no mount namespace of its own, which would end a mount with it";
		return;
	}
	fs::create_directories(dir);
	// mount sets the loop device up to clear itself once unmounted.
	mounted = succeeds("mount -o loop '" + image.string() + "' '" + dir.string() + "'");
	if (mounted)
		device = command_output("findmnt -n -o SOURCE --target '" + dir.string() + "'");
	if (!mounted || device.empty())
		why = "a loop device cannot be set up or mounted here";
	mounted = mounted && !device.empty();
}

LoopMount::~LoopMount()
{
	if (mounted)
		(void)succeeds("umount '" + dir.string() + "'");
}

// The first executable of that name on PATH, or nothing.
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

void example_input(const fs::path &dir)
{
	write_file(dir / input, counting_bytes(20));
}

void stale_header(const fs::path &dir)
{
	write_file(dir / header, stale_header_bytes);
}

void directory_under_header_name(const fs::path &dir)
{
	example_input(dir);
	fs::create_directory(dir / header);
}

// --- shims -------------------------------------------------------------------

std::string preload_unusable(const std::string &shim)
{
	if (options().windows || options().emulated)
		return "the moment or the failure is made by a library preloaded into a native POSIX "
		       "program";
	if (shim.empty())
		return "the harness was given no such shim";
	return "";
}

std::string preload_unusable(std::initializer_list<std::string> shims)
{
	for (const std::string &shim : shims) {
		std::string why = preload_unusable(shim);
		if (!why.empty())
			return why;
	}
	return "";
}

std::string windows_helper_unusable(const char *why)
{
	if (!options().windows)
		return why;
	if (options().windows_helper.empty())
		return "no --windows-helper given";
	return "";
}

void add_sanitizer_option(Environment &environment, const std::string &option)
{
	if (!options().sanitized)
		return;
	for (auto &[name, value] : environment)
		if (name == "ASAN_OPTIONS") {
			value += ":" + option;
			return;
		}
	environment.emplace_back("ASAN_OPTIONS", option);
}

void preload(Environment &environment, const std::string &shim)
{
	bool added = false;
	for (auto &[name, value] : environment)
		if (name == "LD_PRELOAD") {
			value += " " + shim;
			added = true;
		}
	if (!added)
		environment.emplace_back("LD_PRELOAD", shim);
	// AddressSanitizer wants its runtime first, and the shim is loaded
	// before the program's libraries.
	add_sanitizer_option(environment, "verify_asan_link_order=0");
}

Environment pause_environment(const Pause &pause, const char *pause_at)
{
	Environment environment = {{"DRV2H_TEST_WAITING", pause.waiting.string()},
	                           {"DRV2H_TEST_START", pause.start.string()},
	                           {"DRV2H_TEST_PAUSE_AT", pause_at},
	                           {"DRV2H_TEST_PAUSED", pause.paused.string()},
	                           {"DRV2H_TEST_RESUME", pause.resume.string()}};
	preload(environment, options().pause_shim);
	return environment;
}

void fail_through_fault_shim(Environment &environment, const char *call)
{
	preload(environment, options().fault_shim);
	environment.emplace_back("DRV2H_TEST_FAIL", call);
}

Environment held_without(const Pause &pause, const char *pause_at, const char *call)
{
	Environment environment = pause_environment(pause, pause_at);
	fail_through_fault_shim(environment, call);
	return environment;
}

void same_random_draws(Environment &environment, long calls)
{
	preload(environment, options().fault_shim);
	environment.emplace_back("DRV2H_TEST_SAME_RANDOM", std::to_string(calls));
}

void set_up_same_draws(SameDrawsSetup &setup, long same_draws, const char *planted)
{
	setup.name = same_random_temp_name(setup.unusable);
	if (!setup.unusable.empty())
		return;
	example_input(setup.dir.path);
	if (planted != nullptr)
		write_file(setup.dir.path / setup.name, planted);
	same_random_draws(setup.environment, same_draws);
}

std::string same_random_temp_name(std::string &why)
{
	static std::string learned;
	why = preload_unusable({options().pause_shim, options().fault_shim});
	if (!why.empty() || !learned.empty())
		return learned;
	TempDir dir;
	Pause pause;
	example_input(dir.path);
	Environment environment = pause_environment(pause, "created");
	same_random_draws(environment, 1000);
	Running child = start(program_command(), dir.path, {}, environment);
	give_mark(pause.start);
	bool paused = wait_for_mark(child, pause.paused);
	std::string name;
	for (const auto &file : listing(dir.path))
		if (file != input)
			name = file;
	give_mark(pause.resume);
	Outcome got = finish(child);
	if (!paused || got.status != 0 || name.empty()) {
		why = "no run held after its create; status " + std::to_string(got.status) + got.err;
		return learned;
	}
	learned = name;
	return learned;
}

bool wait_for_mark(Running &child, const fs::path &mark)
{
	const std::chrono::seconds mark_deadline(30);
	// Drained meanwhile, so that a program that traces much (Wine's relay)
	// never waits on a full pipe.
	return wait_until(child, mark_deadline, [&] {
		collect(child);
		return fs::exists(mark);
	});
}

void give_mark(const fs::path &mark)
{
	write_file(mark, "");
}

long long mid_run_image_size(const MidRun &mid, long long unheld_size)
{
	const long long held_image_size = 1 << 20;
	return mid.held ? held_image_size : unheld_size;
}

void start_mid_run(MidRun &mid, const fs::path &dir, const Limits &limits)
{
	Environment environment;
	if (mid.held)
		environment = pause_environment(mid.pause, "write_back");
	mid.child = start(program_command(), dir, limits, environment);
	if (mid.held)
		give_mark(mid.pause.start);
}

bool reach_mid_run(MidRun &mid, const fs::path &dir)
{
	const long long watched_header_size = 1 << 20;
	if (mid.held)
		return wait_for_mark(mid.child, mid.pause.paused);
	return wait_until(mid.child, std::chrono::seconds(120),
	                  [&] { return largest_header_file(dir) >= watched_header_size; });
}

void go_on(MidRun &mid)
{
	if (mid.held)
		give_mark(mid.pause.resume);
}

std::string windows_path(const fs::path &path)
{
	std::string name = "Z:" + path.string();
	std::replace(name.begin(), name.end(), '/', '\\');
	return name;
}

pid_t windows_process(const fs::path &dir, const fs::path &program)
{
	const std::string name = program.filename().string();
	std::error_code ec;
	for (const auto &entry : fs::directory_iterator("/proc", ec)) {
		const std::string pid = entry.path().filename().string();
		if (pid.find_first_not_of("0123456789") != std::string::npos)
			continue;
		// Wine gives a program its Windows path as its first argument.
		std::string first = read_proc_file(entry.path() / "cmdline");
		first = first.substr(0, first.find('\0'));
		if (first.size() < name.size() ||
		    first.compare(first.size() - name.size(), name.size(), name) != 0)
			continue;
		if (fs::read_symlink(entry.path() / "cwd", ec) != dir)
			continue;
		return static_cast<pid_t>(std::stol(pid));
	}
	return -1;
}

std::vector<CaughtSignal> list_caught_signals()
{
	std::vector<CaughtSignal> list = {
		{SIGHUP, "HUP"},       {SIGINT, "INT"},       {SIGQUIT, "QUIT"}, {SIGILL, "ILL"},
		{SIGTRAP, "TRAP"},     {SIGABRT, "ABRT"},     {SIGBUS, "BUS"},   {SIGFPE, "FPE"},
		{SIGUSR1, "USR1"},     {SIGSEGV, "SEGV"},     {SIGUSR2, "USR2"}, {SIGALRM, "ALRM"},
		{SIGTERM, "TERM"},     {SIGSTKFLT, "STKFLT"}, {SIGXCPU, "XCPU"}, {SIGVTALRM, "VTALRM"},
		{SIGPROF, "PROF"},     {SIGIO, "IO"},         {SIGPWR, "PWR"},   {SIGSYS, "SYS"},
	};
	for (int number = SIGRTMIN; number <= SIGRTMAX; number++)
		list.push_back({number, strace_signal_name(number)});
	return list;
}

std::string strace_signal_name(int number)
{
	const int kernel_first_realtime = 32;
	if (number == kernel_first_realtime)
		return "RTMIN";
	if (number > kernel_first_realtime)
		return "RT_" + std::to_string(number - kernel_first_realtime);
	const char *name = sigabbrev_np(number);
	return name != nullptr ? name : std::to_string(number);
}

std::string strace_signal_set()
{
	// strace shows a set that holds more than half of the signals by those
	// it lacks, as ~[...].
	const int signals = 64;
	std::set<int> caught;
	for (const CaughtSignal &signal : caught_signals)
		caught.insert(signal.number);
	const bool by_those_lacking = 2 * caught.size() > static_cast<std::size_t>(signals);
	std::string set = by_those_lacking ? "~[" : "[";
	const std::size_t opening = set.size();
	for (int number = 1; number <= signals; number++) {
		if ((caught.count(number) > 0) == by_those_lacking)
			continue;
		if (set.size() > opening)
			set += ' ';
		set += strace_signal_name(number);
	}
	return set + "]";
}
