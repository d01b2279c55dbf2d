#ifndef DRV2H_RUN_TRACE_H
#define DRV2H_RUN_TRACE_H

// Runs of the program under strace, and the calls they made: for the cases
// that pin what only the system sees, and the crash model.

#include "run_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Why strace, where it is installed, would not watch the program itself
// (it watches the launcher), or "": the cases that need strace are left
// out there.
std::string strace_watches_the_launcher();
// Why strace cannot run here (it is not installed), or "".
std::string strace_missing();

// Skips the case where strace is not installed; under CI=true it fails
// instead, for every leg that keeps these cases has strace watch the
// program itself.
#define SKIP_WITHOUT_STRACE()                                                        \
	do {                                                                               \
		std::string why = strace_missing();                                           \
		if (!why.empty()) {                                                            \
			if (in_ci())                                                               \
				FAIL() << why;                                                         \
			GTEST_SKIP() << why;                                                       \
		}                                                                              \
	} while (false)

// The calls a run makes on its files and on its signal mask.
inline constexpr char run_calls[] =
	"openat,open,read,write,fsync,rename,unlink,rt_sigprocmask,sync_file_range,getrandom";

// LeakSanitizer cannot work under a tracer.
Environment traced_environment();

// A run under strace, watching `calls` and injecting what `inject` says
// (strace's -e inject=), and the calls it made, one per line, with one
// blank before each result.  With `path`, only the calls on that file are
// watched, and injected (strace's -P).
struct Traced {
	Outcome outcome;
	std::vector<std::string> calls;
};
Traced traced_run(const fs::path &dir, const std::string &calls,
                  const std::vector<std::string> &inject = {}, const std::string &path = "");

// What a call gave back, or -1 where it failed.
int result_of(const std::string &call);
bool is_open_call(const std::string &call);
// The descriptor that a call opening `name` gave, or -1.
int descriptor_of(const std::vector<std::string> &calls, const std::string &name);
// Where the first call at or after `from` that starts with `prefix` is, or
// -1.
int find_call(const std::vector<std::string> &calls, const std::string &prefix, int from = 0);
// How many calls from `from` on start with `prefix`.
int count_calls(const std::vector<std::string> &calls, const std::string &prefix, int from = 0);
// The temporary header that an exclusive create of mode 0666 made.
std::string temp_name_of(const std::vector<std::string> &calls);

#endif
