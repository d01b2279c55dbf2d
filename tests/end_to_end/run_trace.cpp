// Runs under strace: see run_trace.h.

#include "run_trace.h"

#include <algorithm>
#include <fstream>

std::string strace_watches_the_launcher()
{
	if (options().windows || options().emulated)
		return "strace would watch the launcher, not the program";
	return "";
}

std::string strace_missing()
{
	if (find_in_path("strace").empty())
		return "strace is not installed";
	return "";
}

// LeakSanitizer cannot work under a tracer.
Environment traced_environment()
{
	Environment environment;
	add_sanitizer_option(environment, "detect_leaks=0");
	return environment;
}

Traced traced_run(const fs::path &dir, const std::string &calls,
                  const std::vector<std::string> &inject, const std::string &path)
{
	TempDir log_dir;
	const fs::path log = log_dir.path / "calls";
	std::vector<std::string> command = {"strace", "-qq", "-o", log.string(), "-e",
	                                    "trace=" + calls};
	for (const auto &what : inject)
		command.insert(command.end(), {"-e", "inject=" + what});
	if (!path.empty())
		command.insert(command.end(), {"-P", path});
	for (const auto &word : program_command())
		command.push_back(word);
	Traced traced;
	traced.outcome = run(command, dir, {}, 60, traced_environment());
	// strace pads short calls to line their results up; one blank here.
	std::ifstream in(log);
	for (std::string line; std::getline(in, line);) {
		std::size_t result = line.rfind(" = ");
		std::size_t padding = result;
		while (padding != std::string::npos && padding > 0 && line[padding - 1] == ' ')
			padding--;
		if (result != std::string::npos)
			line.erase(padding, result - padding);
		traced.calls.push_back(line);
	}
	return traced;
}

// What a call gave back, or -1 where it failed.
int result_of(const std::string &call)
{
	std::size_t at = call.rfind(") = ");
	if (at == std::string::npos)
		return -1;
	std::string result = call.substr(at + 4);
	if (result.empty() || result.find_first_not_of("0123456789") != std::string::npos)
		return -1;
	return std::stoi(result);
}

bool is_open_call(const std::string &call)
{
	return call.rfind("openat(", 0) == 0 || call.rfind("open(", 0) == 0;
}

// The descriptor that a call opening `name` gave, or -1.
int descriptor_of(const std::vector<std::string> &calls, const std::string &name)
{
	for (const auto &call : calls)
		if (is_open_call(call) && call.find("\"" + name + "\", ") != std::string::npos &&
		    result_of(call) >= 0)
			return result_of(call);
	return -1;
}

// Where the first call at or after `from` that starts with `prefix` is, or
// -1.
int find_call(const std::vector<std::string> &calls, const std::string &prefix, int from)
{
	for (int i = std::max(from, 0); i < static_cast<int>(calls.size()); i++)
		if (calls[static_cast<std::size_t>(i)].rfind(prefix, 0) == 0)
			return i;
	return -1;
}

// How many calls from `from` on start with `prefix`.
int count_calls(const std::vector<std::string> &calls, const std::string &prefix, int from)
{
	int count = 0;
	for (int at = find_call(calls, prefix, from); at >= 0; at = find_call(calls, prefix, at + 1))
		count++;
	return count;
}

// The temporary header that an exclusive create of mode 0666 made.
std::string temp_name_of(const std::vector<std::string> &calls)
{
	const std::string name_start = "\"_SYS_BIN.h.", flags = "\", O_WRONLY|O_CREAT|O_EXCL|O_CLOEXEC, 0666)";
	for (const auto &call : calls) {
		std::size_t start = call.find(name_start), end = call.find(flags);
		if (is_open_call(call) && start != std::string::npos && end != std::string::npos &&
		    start < end && result_of(call) >= 0)
			return call.substr(start + 1, end - start - 1);
	}
	return "";
}

