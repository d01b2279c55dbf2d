// A Windows program that the Windows suite runs beside drv2h.exe, under the
// same launcher, for what only another Windows process can do:
//
//   windows_helper run COMSPEC PROGRAM
//       runs PROGRAM with COMSPEC set to that value, or with no COMSPEC at
//       all for "-", and ends with its exit status
//   windows_helper hold NAME RELEASE
//       creates NAME (never an existing file) and holds it open without
//       sharing its deletion, prints "held", and closes it once the file
//       RELEASE exists; status 3 when NAME already exists
//   windows_helper hold-first PATTERN RELEASE
//       waits for a file matching PATTERN in the current directory (a
//       run's temporary header), opens it as a virus scanner or an indexer
//       opens a new file, sharing its reading and writing but not its
//       deletion, prints "held NAME", and closes it once the file RELEASE
//       exists; status 3 when it was gone before it could be opened
//   windows_helper /d /c COMMAND...
//       as a command interpreter, held in the directory that
//       DRV2H_TEST_INTERPRETER_CONTROL names: it writes its command line to
//       the file "started" there,
//       and after it a line "holds PATH" for each disk file it has a
//       handle to (those it inherited, and the one of "started" itself),
//       waits for the file "release" there, then carries out its command,
//       which must be "del /q NAME": it deletes NAME, and last writes the
//       file "done" there
//
// Every wait has a deadline of a minute; past it the helper ends with
// status 124.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const int usage_status = 2;
const int name_taken_status = 3;
const int deadline_passed_status = 124;
const DWORD deadline_ms = 60000;
const DWORD poll_ms = 1;

bool exists(const char *pattern)
{
	WIN32_FIND_DATAA found;
	HANDLE search = FindFirstFileA(pattern, &found);
	if (search == INVALID_HANDLE_VALUE)
		return false;
	(void)FindClose(search);
	return true;
}

// Waits until a file matching `pattern` exists; false past the deadline.
bool wait_for(const char *pattern)
{
	const DWORD start = GetTickCount();
	while (!exists(pattern)) {
		if (GetTickCount() - start > deadline_ms)
			return false;
		Sleep(poll_ms);
	}
	return true;
}

int run(const char *comspec, const char *program)
{
	if (SetEnvironmentVariableA("COMSPEC", std::strcmp(comspec, "-") == 0 ? nullptr : comspec) ==
	    0)
		return usage_status;
	char command_line[MAX_PATH + 2];
	(void)std::snprintf(command_line, sizeof command_line, "\"%s\"", program);
	STARTUPINFOA startup = {};
	startup.cb = sizeof startup;
	PROCESS_INFORMATION process = {};
	if (CreateProcessA(program, command_line, nullptr, nullptr, TRUE, 0, nullptr, nullptr,
	                   &startup, &process) == 0)
		return usage_status;
	(void)WaitForSingleObject(process.hProcess, INFINITE);
	DWORD status = 0;
	(void)GetExitCodeProcess(process.hProcess, &status);
	return static_cast<int>(status);
}

int hold(const char *name, const char *release)
{
	HANDLE file = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
	                          CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
	if (file == INVALID_HANDLE_VALUE)
		return name_taken_status;
	(void)std::fputs("held\n", stdout);
	(void)std::fflush(stdout);
	bool released = wait_for(release);
	(void)CloseHandle(file);
	return released ? 0 : deadline_passed_status;
}

int hold_first(const char *pattern, const char *release)
{
	const DWORD start = GetTickCount();
	for (;;) {
		WIN32_FIND_DATAA found;
		HANDLE search = FindFirstFileA(pattern, &found);
		if (search != INVALID_HANDLE_VALUE) {
			(void)FindClose(search);
			HANDLE file = CreateFileA(found.cFileName, GENERIC_READ,
			                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
			                          FILE_ATTRIBUTE_NORMAL, nullptr);
			if (file == INVALID_HANDLE_VALUE)
				return name_taken_status;
			(void)std::printf("held %s\n", found.cFileName);
			(void)std::fflush(stdout);
			bool released = wait_for(release);
			(void)CloseHandle(file);
			return released ? 0 : deadline_passed_status;
		}
		if (GetTickCount() - start > deadline_ms)
			return deadline_passed_status;
		Sleep(poll_ms);
	}
}

// Writes a line "holds PATH" for each disk file this process has a handle
// to.  Handle values are multiples of four, and an inherited one keeps its
// parent's value, so trying each value up to a bound finds them all.
bool list_file_handles(std::FILE *out)
{
	const ULONG_PTR handle_bound = 0x10000;
	for (ULONG_PTR value = 4; value < handle_bound; value += 4) {
		HANDLE handle = reinterpret_cast<HANDLE>(value);
		DWORD flags = 0;
		if (GetHandleInformation(handle, &flags) == 0 || GetFileType(handle) != FILE_TYPE_DISK)
			continue;
		char path[MAX_PATH];
		DWORD length = GetFinalPathNameByHandleA(handle, path, sizeof path, FILE_NAME_NORMALIZED);
		if (length > 0 && length < sizeof path && std::fprintf(out, "holds %s\n", path) < 0)
			return false;
	}
	return true;
}

// The interpreter held by the test at DRV2H_TEST_INTERPRETER_CONTROL: its
// start made known, and its command carried out only once released, so
// that the test acts while the run waits for it.
int held_interpreter(const char *control, int argc, char **argv)
{
	char started[MAX_PATH], release[MAX_PATH], done[MAX_PATH];
	if (std::snprintf(started, sizeof started, "%s\\started", control) >= MAX_PATH ||
	    std::snprintf(release, sizeof release, "%s\\release", control) >= MAX_PATH ||
	    std::snprintf(done, sizeof done, "%s\\done", control) >= MAX_PATH)
		return usage_status;
	// Its command line is whole in the file before the file has its name.
	char writing[MAX_PATH + 8];
	(void)std::snprintf(writing, sizeof writing, "%s.part", started);
	std::FILE *mark = std::fopen(writing, "wb");
	if (mark == nullptr)
		return usage_status;
	bool written = std::fprintf(mark, "%s\n", GetCommandLineA()) > 0 && list_file_handles(mark);
	if (std::fclose(mark) != 0 || !written || MoveFileA(writing, started) == 0)
		return usage_status;
	if (!wait_for(release))
		return deadline_passed_status;
	if (argc != 6 || std::strcmp(argv[3], "del") != 0 || std::strcmp(argv[4], "/q") != 0)
		return usage_status;
	(void)DeleteFileA(argv[5]);
	std::FILE *finished = std::fopen(done, "wb");
	return finished != nullptr && std::fclose(finished) == 0 ? 0 : usage_status;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc == 4 && std::strcmp(argv[1], "run") == 0)
		return run(argv[2], argv[3]);
	if (argc == 4 && std::strcmp(argv[1], "hold") == 0)
		return hold(argv[2], argv[3]);
	if (argc == 4 && std::strcmp(argv[1], "hold-first") == 0)
		return hold_first(argv[2], argv[3]);
	if (argc >= 3 && std::strcmp(argv[1], "/d") == 0) {
		const char *control = std::getenv("DRV2H_TEST_INTERPRETER_CONTROL");
		return control != nullptr ? held_interpreter(control, argc, argv) : usage_status;
	}
	(void)std::fputs("usage: windows_helper run COMSPEC PROGRAM | hold NAME RELEASE | "
	                 "hold-first PATTERN RELEASE\n",
	                 stderr);
	return usage_status;
}
