#ifndef DRV2H_RUN_SUPPORT_H
#define DRV2H_RUN_SUPPORT_H

// What the end-to-end cases share: the harness's options, starting the
// program and collecting what it did, and the files of a case.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "left_out.h"

namespace fs = std::filesystem;

// --- the harness's options (run_test.cpp reads them) ------------------------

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
	std::string fault_shim;
	std::string disk_shim;
	std::string windows_helper;
	// The harness runs in a mount namespace of its own (run_janitor.cpp).
	bool own_mount_namespace = false;
	// The TMPDIR of the tools the cases run natively (compilers write
	// their temporary files there), a directory of the harness's that the
	// janitor removes; empty for the tools' own.
	std::string tool_temp;
};

Options &options();
bool in_ci();

// --- running a command -------------------------------------------------------

// How a command is started; every field has the value of a plain start.
struct Limits {
	long long file_size = 0;     // RLIMIT_FSIZE, 0 for none
	long long address_space = 0; // RLIMIT_AS, 0 for none
	long long stack = 0;         // RLIMIT_STACK, 0 for none
	bool file_size_signal_ignored = true;
	// Run as nobody, with no groups of root's.
	bool unprivileged = false;
	// A file for standard output instead of the pipe the test reads.
	const char *stdout_path = nullptr;
	// The caught signals ignored, as nohup or a shell's background job
	// leaves some of them.
	bool interruptions_ignored = false;
	// Allocations of this many bytes or more, and fewer than
	// allocations_fail_below where that is set, fail through the
	// allocation shim; 0 for none.
	long long allocations_fail_from = 0;
	long long allocations_fail_below = 0;
	// A call that fails, through the fault shim (fail_through_fault_shim,
	// which start applies): fdopen, fsync or fclose on the header, random,
	// lease on the image, ...; null for none.  The case skips first where
	// the shim cannot reach the program.
	const char *fault = nullptr;
	// The file-mode creation mask, or -1 for the harness's own.
	int umask = -1;
	// Standard input closed; standard output a pipe whose reader has gone.
	bool stdin_closed = false;
	bool stdout_reader_gone = false;
};

// The signals that end a process by default and that the program catches,
// in their numbers' order, under the names strace gives them: the
// real-time ones as strace numbers them from the kernel's first, 32
// (RTMIN, then RT_1, RT_2, ...; the C library keeps the first two).
struct CaughtSignal {
	int number;
	std::string name;
};
std::vector<CaughtSignal> list_caught_signals();
inline const std::vector<CaughtSignal> caught_signals = list_caught_signals();
// A signal's name as strace gives it, and the set of the caught ones as
// strace shows a signal mask.
std::string strace_signal_name(int number);
std::string strace_signal_set();

// Variables set in the command's environment.
using Environment = std::vector<std::pair<std::string, std::string>>;

// Exit statuses of the child itself, before the command runs.
inline constexpr int setuid_failed = 125;
inline constexpr int chdir_failed = 126;
inline constexpr int exec_failed = 127;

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
	// What it has printed so far, and whether it may print more.
	std::string out, err;
	bool out_open = true, err_open = true;
};

Running start(const std::vector<std::string> &argv, const fs::path &dir,
              const Limits &limits = {}, const Environment &environment = {});
bool has_ended(Running &child);
// Reads what the child has printed so far, without waiting.
void collect(Running &child);
// Collects output until the program itself has ended; a program still
// running after `timeout_s` is killed and the test fails.
Outcome finish(Running &child, int timeout_s = 60);
Outcome run(const std::vector<std::string> &argv, const fs::path &dir,
            const Limits &limits = {}, int timeout_s = 60, const Environment &environment = {});

// Polls `ready` until it holds, the child has ended, or `timeout` has
// passed on the clock; whether it held.
bool wait_until(Running &child, std::chrono::milliseconds timeout,
                const std::function<bool()> &ready);

// The program under test with `args`, under the launcher if there is one.
std::vector<std::string> program_command(const std::vector<std::string> &args = {},
                                         const std::string &program = options().program);

// --- files -------------------------------------------------------------------

inline constexpr char input[] = "drv.sys";
inline constexpr char header[] = "_SYS_BIN.h";

// A fresh directory, removed with what it holds at the end of the scope,
// or by the janitor where the harness ends first.  One that nobody must
// reach lies under a directory that others may search: TMPDIR, or /tmp
// where TMPDIR is private.
// How the names of what the tests make on the machine begin (directories,
// cgroups): drv2h-test-, and the run's own name where DRV2H_TEST_RUN gives
// one (tests/all.sh does), so that tests/scripts/leaks.sh counts only its run's.
std::string test_name_prefix();

struct TempDir {
	fs::path path;
	explicit TempDir(bool reachable_by_nobody = false);
	~TempDir();
};

// The image opened for writing as a writer that will not wait would open
// it: where the run holds a lease, the open is refused at first and asks
// for the lease's break, which the run gives at once (in well under a
// millisecond, and in milliseconds on a loaded machine).  Tried again for
// five seconds, or half the system's lease-break-time where that is
// shorter, well before the kernel would break the lease itself; -1 past
// that.
int open_without_waiting_for_the_run(const fs::path &image);

// The environment of a Windows run as nobody, made in `dir`: a copy of the
// Wine prefix that WINEPREFIX names, owned by nobody, as Wine refuses a
// prefix of another user's, and a TMPDIR of nobody's for its server.
// Empty, with the failure added, where it cannot be made.  Its server
// ends with stop_wine_server_of_nobody, which waits for it, before `dir`
// goes.
Environment wine_environment_of_nobody(const fs::path &dir);
void stop_wine_server_of_nobody(const Environment &environment);

// --- what a case leaves when the harness ends early (run_janitor.cpp) ---------

// Starts the janitor: a process of its own session that outlives the
// harness and, once it has gone however it ended, removes the directories
// and cgroups it was told of that still exist (a cgroup's processes
// killed first).  Called once, before anything is made; none is started
// where DRV2H_TEST_NO_JANITOR is set.
void start_janitor();
void leave_directory_to_janitor(const fs::path &dir);
// Takes back what leave_directory_to_janitor told: the name turned out to
// be another's.
void forget_directory_of_janitor(const fs::path &dir);
void leave_cgroup_to_janitor(const fs::path &group);
// Moves the harness into a mount namespace of its own, where the mounts
// of its cases (and the loop devices under them, which clear themselves)
// end when its last process does; false where that cannot be done (not
// root).  Called once, after start_janitor, before any thread.
bool enter_own_mount_namespace();

std::string read_file(const fs::path &path);
void write_file(const fs::path &path, const std::string &bytes);
std::string counting_bytes(std::size_t n);
void make_sparse(const fs::path &path, long long size);
// What a directory holds, recursively; directories end in '/'.
std::set<std::string> listing(const fs::path &dir);
// Enough of a file to tell whether the program changed it.
std::string fingerprint(const fs::path &path);
// Whether two files hold the same bytes, read a block at a time.
bool same_contents(const fs::path &a, const fs::path &b);
// What a shell command prints, without its last newlines, or nothing when
// it fails; whether one succeeds, its output discarded.
std::string command_output(const std::string &command);
bool succeeds(const std::string &command);

// An image file mounted through a loop device that clears itself, in the
// harness's own mount namespace, until the end of the scope or of the
// harness; `mounted` false, with `why`, where that cannot be done here.
struct LoopMount {
	fs::path dir;
	std::string device;
	bool mounted = false;
	std::string why;
	LoopMount(const fs::path &image, const fs::path &mount_point);
	~LoopMount();
};

// A path of this machine as a Windows program under Wine names it.
std::string windows_path(const fs::path &path);
// The process of a Windows program of that file name running under Wine
// in `dir`, or -1.
pid_t windows_process(const fs::path &dir, const fs::path &program);

// The first executable of that name on PATH, or nothing.
std::string find_in_path(const std::string &name);
// The size of the largest file whose name begins with the header's.
long long largest_header_file(const fs::path &dir);

void example_input(const fs::path &dir);
void stale_header(const fs::path &dir);
// The example image, and an empty directory under the header's name.
void directory_under_header_name(const fs::path &dir);
inline const std::string stale_header_bytes = std::string(5000, 'x') + "\n";

const std::set<std::string> converted = {input, header};
const std::set<std::string> input_only = {input};

// --- shims preloaded into the program ---------------------------------------------

// Why `shim` (one of the options' shims), or one of `shims`, cannot be
// preloaded into the program here, or "": what LEAVE_OUT_WHERE asks of
// the cases that need a moment, a failure or a disk made inside the run.
std::string preload_unusable(const std::string &shim);
std::string preload_unusable(std::initializer_list<std::string> shims);
// Has the dynamic linker preload `shim` into the program, after any shim
// the environment already preloads, and a sanitized
// program accept that.
void preload(Environment &environment, const std::string &shim);
// Adds one of AddressSanitizer's options to what the environment sets.
void add_sanitizer_option(Environment &environment, const std::string &option);

// Why a case that only the Windows program can make (`why` says why), or
// that needs the helper program beside it (tests/windows/windows_helper.cpp),
// cannot run here, or "".
std::string windows_helper_unusable(const char *why);

// The pause shim's handshakes for one run (see tests/shims/pause_shim.cpp), their
// marks in a directory of their own.
struct Pause {
	TempDir control;
	fs::path waiting = control.path / "waiting";
	fs::path start = control.path / "start";
	fs::path paused = control.path / "paused";
	fs::path resume = control.path / "resume";
};
// The environment of a run held before main until `start`, and at the
// moment `pause_at` names until `resume`.
Environment pause_environment(const Pause &pause, const char *pause_at);
// Waits for the run to make that mark; false when it ended first, or the
// deadline passed.
bool wait_for_mark(Running &child, const fs::path &mark);
void give_mark(const fs::path &mark);

// The fault shim preloaded to make `call` fail (DRV2H_TEST_FAIL, one of
// those tests/shims/fault_shim.cpp names), added to `environment`.
void fail_through_fault_shim(Environment &environment, const char *call);
// The environment of a run held as pause_environment holds it, `call`
// failing through the fault shim.
Environment held_without(const Pause &pause, const char *pause_at, const char *call);

// The fault shim preloaded with the first `calls` random draws all the
// same (DRV2H_TEST_SAME_RANDOM), added to `environment`.
void same_random_draws(Environment &environment, long calls);
// The temporary name that such draws give, learned once from a run held
// just after it has made its temporary header; empty, with `why` set,
// where the shims cannot reach the program.
std::string same_random_temp_name(std::string &why);

// What the cases on the names that the same draws give start from: a
// directory with the worked example's image, the name its run takes first,
// with `planted` written under it where that is not null, and the first
// `same_draws` draws all the same in the environment, which the caller may
// have begun (a pause's; the shims' preloads join).  `unusable`
// says why the shims cannot make it here, and the case skips.
struct SameDrawsSetup {
	TempDir dir;
	std::string name;
	Environment environment;
	std::string unusable;
};
void set_up_same_draws(SameDrawsSetup &setup, long same_draws, const char *planted = nullptr);

// A run of the program caught mid-way through its header.  Where the pause
// shim reaches the program, the run is held at its first write-back, and an
// image of a few blocks serves; elsewhere (Wine, qemu-user) it is watched
// until a megabyte of its header exists, on an image large enough to be
// caught running.
struct MidRun {
	Pause pause;
	bool held = preload_unusable(options().pause_shim).empty();
	Running child;
};
// The image a case of that kind needs: `unheld_size` where the run cannot
// be held.
long long mid_run_image_size(const MidRun &mid, long long unheld_size);
void start_mid_run(MidRun &mid, const fs::path &dir, const Limits &limits = {});
// Waits for the middle of the run; false when it ended first.
bool reach_mid_run(MidRun &mid, const fs::path &dir);
// Lets a held run go on; the watched one never stopped.
void go_on(MidRun &mid);

// --- what the program says -----------------------------------------------------

inline constexpr char no_output[] = "";
inline constexpr char open_error[] = "open drv error.\n";
inline constexpr char size_error[] = "size drv error.\n";
inline constexpr char read_error[] = "read drv error.\n";
inline constexpr char create_error[] = "create _SYS_BIN.h error.\n";
// STATUS_CONTROL_C_EXIT as a POSIX exit status.
inline constexpr int windows_ctrl_c_status = 0xC000013A & 0xFF;

// Text as the target's text mode writes it.
std::string platform_text(const std::string &text);
// The header the target writes for an image.
std::string expected_header(const std::string &image);
// What the program itself wrote to standard error.
std::string program_stderr(const std::string &err);
// What the Windows command interpreter prints when del finds no header.
std::string interpreter_stderr(const fs::path &dir);

#endif
