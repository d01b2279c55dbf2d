// The Windows program's removal of an old header, which it hands to a
// command interpreter: the interpreter it starts and how, and Ctrl-C while
// that interpreter runs.  The held cases take the helper as COMSPEC's
// interpreter, held by handshake (tests/windows/windows_helper.cpp), so that they
// act while the run waits for it.
#include "case_name.h"
#include "run_support.h"
#include "worked_example.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const char removal_on_windows_only[] =
	"only the Windows program hands its removal to an interpreter";
const char removal_command[] = "del /q _SYS_BIN.h";

// A run started by the helper with the helper itself as its interpreter,
// held from its start until `release` exists.
struct HeldRemoval {
	TempDir control;
	fs::path started = control.path / "started";
	fs::path release = control.path / "release";
	fs::path done = control.path / "done";
	fs::path interpreter = control.path / "interpreter.exe";
	Running run;
};

// With `interpreter_dir`, the interpreter is in a directory of that name.
void start_held_removal(HeldRemoval &held, const fs::path &dir, const Environment &extra = {},
                        const char *interpreter_dir = nullptr)
{
	example_input(dir);
	stale_header(dir);
	if (interpreter_dir != nullptr) {
		fs::create_directory(held.control.path / interpreter_dir);
		held.interpreter = held.control.path / interpreter_dir / "interpreter.exe";
	}
	const fs::path &interpreter = held.interpreter;
	fs::copy_file(options().windows_helper, interpreter);
	Environment environment = extra;
	environment.emplace_back("DRV2H_TEST_INTERPRETER_CONTROL", windows_path(held.control.path));
	held.run = start(program_command({"run", windows_path(interpreter),
	                                  windows_path(options().program)},
	                                 options().windows_helper),
	                 dir, {}, environment);
}

// How the removal's interpreter is started, as the held interpreter saw
// it: its command line, the first line of its mark, and a line "holds
// PATH" for each disk file it has a handle to.
struct InterpreterCase {
	const char *name;
	// The directory the interpreter is in, under the case's own, if any.
	const char *interpreter_dir;
	void (*expect)(const std::string &started, const std::string &interpreter);
};

DRV2H_CASE_PRINTS_ITS_NAME(InterpreterCase)

// A line of the Windows helper's, without its carriage return.
std::string without_line_end(std::string line)
{
	while (!line.empty() && line.back() == '\r')
		line.pop_back();
	return line;
}

std::string first_line(const std::string &text)
{
	return without_line_end(text.substr(0, text.find('\n')));
}

// With /d before /c, so that the user's AutoRun commands (which may change
// its directory) do not run first.
void skips_autorun(const std::string &started, const std::string &)
{
	const std::string command_line = first_line(started);
	std::size_t no_autorun = command_line.find(" /d "), run = command_line.find(" /c ");
	EXPECT_NE(no_autorun, std::string::npos) << command_line;
	EXPECT_LT(no_autorun, run) << command_line;
	const std::string command = removal_command;
	EXPECT_EQ(command_line.substr(command_line.size() - std::min(command_line.size(),
	                                                             command.size())),
	          command)
		<< command_line;
}

// COMSPEC's, its name quoted, as a path may hold blanks.
void named_by_comspec_quoted(const std::string &started, const std::string &interpreter)
{
	EXPECT_EQ(first_line(started),
	          "\"" + interpreter + "\" /d /c " + removal_command);
}

// With no handle to the image or to a header: the run opens neither
// before it.  The list is read whole: it holds the mark's own,
// "started.part".
void holds_no_handle_of_the_runs_files(const std::string &started, const std::string &)
{
	std::vector<std::string> names;
	std::istringstream lines(started);
	const std::string holds = "holds ";
	for (std::string line; std::getline(lines, line);) {
		line = without_line_end(line);
		if (line.compare(0, holds.size(), holds) == 0)
			names.push_back(line.substr(line.find_last_of('\\') + 1));
	}
	EXPECT_NE(std::find(names.begin(), names.end(), "started.part"), names.end())
		<< testing::PrintToString(names);
	for (const std::string &name : names) {
		EXPECT_NE(name, input);
		EXPECT_NE(name.compare(0, std::strlen(header), header), 0) << name;
	}
}

class HeldInterpreter : public testing::TestWithParam<InterpreterCase> {};

// The run waits for the interpreter: the old header goes before the new
// one comes.
LEAVE_OUT_WHERE("Removal.*", windows_helper_unusable(removal_on_windows_only));
LEAVE_OUT_WHERE("Removal/HeldInterpreter.*", windows_helper_unusable(removal_on_windows_only));

TEST_P(HeldInterpreter, IsStartedAsTheRunNeeds)
{
	const InterpreterCase &c = GetParam();
	TempDir dir;
	HeldRemoval held;
	start_held_removal(held, dir.path, {}, c.interpreter_dir);
	const bool started = wait_for_mark(held.run, held.started);
	const std::string mark = started ? read_file(held.started) : "";
	give_mark(held.release);
	Outcome got = finish(held.run);
	ASSERT_TRUE(started) << "the interpreter never started; " << got.out << got.err;
	c.expect(mark, windows_path(held.interpreter));
	EXPECT_EQ(got.status, 0) << got.out << got.err;
	EXPECT_EQ(read_file(dir.path / header), platform_text(worked_example_header));
}

INSTANTIATE_TEST_SUITE_P(
	Removal, HeldInterpreter,
	testing::Values(InterpreterCase{"skipping_autorun", nullptr, skips_autorun},
	                InterpreterCase{"named_by_comspec_quoted", "with blank",
	                                named_by_comspec_quoted},
	                InterpreterCase{"holding_no_handle_of_the_runs_files", nullptr,
	                                holds_no_handle_of_the_runs_files}),
	testing::PrintToStringParamName());

// Where COMSPEC is unset, the removal runs under the system's own
// interpreter: an old header goes even when the run can go no further.
TEST(Removal, SystemInterpreterWhereComspecIsUnset)
{
	TempDir dir;
	stale_header(dir.path);
	Outcome got = run(program_command({"run", "-", windows_path(options().program)},
	                                  options().windows_helper),
	                  dir.path);
	EXPECT_EQ(got.status, 16) << got.err;
	EXPECT_EQ(got.out, platform_text(open_error));
	EXPECT_EQ(got.err, "") << "the interpreter did not find the old header";
	EXPECT_EQ(listing(dir.path), std::set<std::string>{});
}

// Whether Wine's relay trace (WINEDEBUG=+relay, of the calls that
// tests/windows/make_wine_prefix.sh has the prefix relay) shows the console's
// control thread, the one that raised DBG_CONTROL_C, entering a critical
// section that another thread has entered and not left: the run's handler,
// which has recorded the interruption, waiting for the lock that the main
// thread holds across the removal.
bool handler_waits_for_the_run(const std::string &trace)
{
	const std::string raised = ":warn:seh:dispatch_exception DBG_CONTROL_C";
	const std::string enter = ":Call ntdll.RtlEnterCriticalSection(";
	const std::string leave = ":Call ntdll.RtlLeaveCriticalSection(";
	std::string control_thread;
	// The sections each thread has entered and not left, by thread.
	std::map<std::string, std::multiset<std::string>> entered;
	for (std::size_t at = 0; at < trace.size();) {
		std::size_t end = trace.find('\n', at);
		if (end == std::string::npos)
			break; // a line not yet whole
		const std::string line = trace.substr(at, end - at);
		at = end + 1;
		const std::size_t colon = line.find(':');
		if (colon == std::string::npos)
			continue;
		const std::string thread = line.substr(0, colon);
		const std::string rest = line.substr(colon);
		if (rest.rfind(raised, 0) == 0) {
			control_thread = thread;
			continue;
		}
		const bool entering = rest.rfind(enter, 0) == 0;
		if (!entering && rest.rfind(leave, 0) != 0)
			continue;
		const std::size_t from = (entering ? enter : leave).size();
		const std::string section = rest.substr(from, rest.find(')', from) - from);
		if (!entering) {
			auto held = entered[thread].find(section);
			if (held != entered[thread].end())
				entered[thread].erase(held);
			continue;
		}
		if (thread == control_thread) {
			for (const auto &[other, sections] : entered)
				if (other != thread && sections.count(section) > 0)
					return true;
		}
		entered[thread].insert(section);
	}
	return false;
}

// Ctrl-C while del runs: the run waits for the command to return and ends
// with STATUS_CONTROL_C_EXIT, so no interpreter of it outlives it to delete
// a header later: the interpreter has done all it does when the run ends.
// It is let go once the run's handler is seen waiting for it.
TEST(Removal, CtrlCWaitsForTheInterpreter)
{
	TempDir dir;
	HeldRemoval held;
	start_held_removal(held, dir.path, {{"WINEDEBUG", "+seh,+relay"}});
	const bool started = wait_for_mark(held.run, held.started);
	const pid_t program = started ? windows_process(dir.path, options().program) : -1;
	const bool signalled = program > 0 && kill(program, SIGINT) == 0;
	std::size_t traced = 0;
	const bool waiting =
		signalled && wait_until(held.run, std::chrono::seconds(60), [&] {
			collect(held.run);
			if (held.run.err.size() == traced)
				return false;
			traced = held.run.err.size();
			return handler_waits_for_the_run(held.run.err);
		});
	give_mark(held.release);
	Outcome got = finish(held.run);
	ASSERT_TRUE(started) << "the interpreter never started; status " << got.status << got.out;
	ASSERT_TRUE(signalled) << "the program was not found running";
	ASSERT_TRUE(waiting) << (got.err.find(":Call ntdll.RtlEnterCriticalSection(") == std::string::npos
	                             ? "the prefix relays no critical section: its registry is not "
	                               "the one tests/windows/make_wine_prefix.sh made"
	                             : "the handler was never seen waiting for the removal");
	EXPECT_EQ(got.status, windows_ctrl_c_status);
	EXPECT_TRUE(fs::exists(held.done)) << "the command interpreter outlived the run";
	EXPECT_EQ(listing(dir.path), input_only);
}

// Whether the process runs, or could: not gone, nor a zombie that its new
// parent has yet to reap.
bool process_lives(pid_t pid)
{
	const std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
	const std::size_t name_end = stat.rfind(") ");
	return name_end != std::string::npos && stat.compare(name_end + 2, 1, "Z") != 0;
}

// drv2h.exe killed outright while del runs, as a build tool that reads its
// output kills it on a timeout: the interpreter goes with it, its del not
// done, and the caller's pipes close, so that the tool is not left waiting
// on them.  The interpreter is held until the case ends.
TEST(Removal, KilledRunTakesItsInterpreterWithIt)
{
	TempDir dir;
	HeldRemoval held;
	start_held_removal(held, dir.path);
	const bool started = wait_for_mark(held.run, held.started);
	// Wine may show a process under its Windows name only some moments
	// after it has begun to run.
	pid_t program = -1, interpreter = -1;
	const bool found = started && wait_until(held.run, std::chrono::seconds(30), [&] {
		if (program < 0)
			program = windows_process(dir.path, options().program);
		if (interpreter < 0)
			interpreter = windows_process(dir.path, held.control.path / "interpreter.exe");
		return program > 0 && interpreter > 0;
	});
	const bool killed = found && kill(program, SIGKILL) == 0;
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
	bool let_go = false;
	while (killed && !let_go && std::chrono::steady_clock::now() < deadline) {
		(void)has_ended(held.run);
		collect(held.run);
		let_go = !held.run.out_open && !held.run.err_open && !process_lives(interpreter);
		if (!let_go)
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	const bool pipes_closed = !held.run.out_open && !held.run.err_open;
	const bool interpreter_lives = interpreter > 0 && process_lives(interpreter);
	give_mark(held.release);
	Outcome got = finish(held.run);
	ASSERT_TRUE(started) << "the interpreter never started; status " << got.status << got.out;
	ASSERT_TRUE(killed) << "the program (" << program << ") or its interpreter (" << interpreter
	                    << ") was not found running";
	EXPECT_FALSE(interpreter_lives) << "the interpreter outlived the run";
	EXPECT_TRUE(pipes_closed) << "the caller's pipes stayed open after the run was killed";
	EXPECT_FALSE(fs::exists(held.done)) << "the interpreter went on to its del";
}

} // namespace
