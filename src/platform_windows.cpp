// The run's platform primitives on Windows.  The console handler runs on
// a thread of its own, while the main one may still be writing.

#include "platform.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>

#include <bcrypt.h>

namespace {

const char removal_command[] = "del /q _SYS_BIN.h";

// Shared with the console handler: the cleanup it calls, given before the
// handler is installed; the lock that the main thread holds across the
// steps the handler must not cut in two; and whether an interruption came
// while the lock was held.
void (*interruption_cleanup)() = nullptr;
CRITICAL_SECTION run_lock;
std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read by the console handler");

// With run_lock held.  The file was opened for shared deletion, so it goes
// even while the main thread still has it open.
[[noreturn]] void end_interrupted_run()
{
	interruption_cleanup();
	ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}

// The console's interruptions, and its close, log-off and shutdown, which
// end the process once the handler returns: each removes the temporary
// header first.  An inherited "ignore Ctrl-C" keeps Windows from calling
// this for Ctrl-C at all, and nothing here turns it off.
BOOL WINAPI on_console_interrupt(DWORD event)
{
	switch (event) {
	case CTRL_C_EVENT:
	case CTRL_BREAK_EVENT:
	case CTRL_CLOSE_EVENT:
	case CTRL_LOGOFF_EVENT:
	case CTRL_SHUTDOWN_EVENT:
		break;
	default:
		return FALSE;
	}
	interrupted.store(true, std::memory_order_release);
	EnterCriticalSection(&run_lock);
	end_interrupted_run();
}

// Windows refuses to replace a file that another process holds open, as
// the del of an overlapping run does for a moment; such a hold is waited
// out.  A directory or a read-only file under the name refuses for good.
bool is_passing_refusal(const char *to, DWORD error)
{
	if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION)
		return false;
	DWORD attributes = GetFileAttributesA(to);
	return attributes == INVALID_FILE_ATTRIBUTES ||
	       (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) == 0;
}

// A job that ends its processes when its last handle closes, which the
// system does as the run ends, however it ends: killed outright too.  Null
// where it cannot be made.
HANDLE ending_job()
{
	HANDLE job = CreateJobObjectA(nullptr, nullptr);
	if (job == nullptr)
		return nullptr;
	JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
	limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
	if (SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) ==
	    0) {
		(void)CloseHandle(job);
		return nullptr;
	}
	return job;
}

// Runs the interpreter on the command line and waits for it, inside a job
// that the run alone holds a handle to, so that no interpreter of the run
// outlives it, nor holds the caller's standard handles past its end.  The
// run joins the job itself first, and the interpreter is born in it; where
// the run cannot join (a job of the caller's that Windows before 8 does not
// nest), the interpreter is started suspended and joins before it runs.
// The job's handle is never closed: with the run in the job, its closing
// would end the run.
void run_in_ending_job(const char *interpreter, char *command_line)
{
	HANDLE job = ending_job();
	const bool run_in_job = job != nullptr && AssignProcessToJobObject(job, GetCurrentProcess()) != 0;
	STARTUPINFOA startup = {};
	startup.cb = sizeof startup;
	startup.dwFlags = STARTF_USESTDHANDLES;
	startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
	startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
	startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
	PROCESS_INFORMATION started = {};
	if (CreateProcessA(interpreter, command_line, nullptr, nullptr, TRUE,
	                   run_in_job ? 0 : CREATE_SUSPENDED, nullptr, nullptr, &startup,
	                   &started) == 0)
		return;
	if (!run_in_job) {
		if (job != nullptr)
			(void)AssignProcessToJobObject(job, started.hProcess);
		(void)ResumeThread(started.hThread);
	}
	(void)WaitForSingleObject(started.hProcess, INFINITE);
	(void)CloseHandle(started.hThread);
	(void)CloseHandle(started.hProcess);
}

} // namespace

bool catch_interruptions(void (*cleanup)())
{
	interruption_cleanup = cleanup;
	InitializeCriticalSection(&run_lock);
	return SetConsoleCtrlHandler(on_console_interrupt, TRUE) != 0;
}

// The main thread holds run_lock while the removal command runs and while
// the temporary header comes to exist or ceases to; an interruption
// meanwhile is recorded and ends the run once that step is over, so no
// interpreter of the run outlives it, and the handler knows every file of
// the run's and no other.
InterruptionHold hold_interruptions()
{
	EnterCriticalSection(&run_lock);
	return {true};
}

void release_interruptions(const InterruptionHold &hold)
{
	if (!hold.held)
		return;
	if (interrupted.load(std::memory_order_acquire))
		end_interrupted_run();
	LeaveCriticalSection(&run_lock);
}

void remove_old_header()
{
	// del given a directory deletes the files inside it; a directory under
	// the header's name is someone's data, not an old header.
	struct _stat64 st;
	if (_stat64(header_name, &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFDIR)
		return;
	// The interpreter that system() would start, but with /d: without it,
	// cmd first runs the user's AutoRun commands, which commonly change
	// the directory, and del would then delete another project's header.
	// Where COMSPEC is unset, system() would search the current directory
	// for cmd.exe first; the system's own is taken instead.
	char interpreter[MAX_PATH];
	const char *comspec = std::getenv("COMSPEC");
	if (comspec != nullptr && comspec[0] != '\0') {
		if (std::snprintf(interpreter, sizeof interpreter, "%s", comspec) >= MAX_PATH)
			return;
	} else {
		char system_directory[MAX_PATH];
		UINT length = GetSystemDirectoryA(system_directory, MAX_PATH);
		if (length == 0 || length >= MAX_PATH ||
		    std::snprintf(interpreter, sizeof interpreter, "%s\\cmd.exe", system_directory) >=
		            MAX_PATH)
			return;
	}
	// The interpreter's own name is quoted on its command line, as a path
	// may hold blanks.
	char command_line[MAX_PATH + sizeof removal_command + 16];
	(void)std::snprintf(command_line, sizeof command_line, "\"%s\" /d /c %s", interpreter,
	                    removal_command);
	// Its output goes where the program's does; its result is not the run's
	// to judge: whatever it could not remove stays until the rename
	// replaces it or fails.
	InterruptionHold hold = hold_interruptions();
	run_in_ending_job(interpreter, command_line);
	release_interruptions(hold);
}

std::FILE *open_input()
{
	return std::fopen(input_name, "rb");
}

bool stamp_input(std::FILE *in, InputStamp &stamp)
{
	auto file = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(in)));
	BY_HANDLE_FILE_INFORMATION info;
	if (file == INVALID_HANDLE_VALUE || GetFileType(file) != FILE_TYPE_DISK ||
	    GetFileInformationByHandle(file, &info) == 0 ||
	    (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
		return false;
	stamp.size = static_cast<long long>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
	stamp.modified[0] = static_cast<long long>(info.ftLastWriteTime.dwHighDateTime) << 32 |
	                    info.ftLastWriteTime.dwLowDateTime;
	stamp.modified[1] = 0;
	stamp.changed[0] = 0;
	stamp.changed[1] = 0;
	return true;
}

// Windows tells no reader of another's writes.
bool guard_input(std::FILE *)
{
	return false;
}

bool input_guard_held(std::FILE *)
{
	return false;
}

namespace {

bool identity_of_handle(HANDLE file, FileIdentity &identity)
{
	BY_HANDLE_FILE_INFORMATION info;
	if (file == INVALID_HANDLE_VALUE || GetFileInformationByHandle(file, &info) == 0)
		return false;
	identity.volume = info.dwVolumeSerialNumber;
	identity.index = static_cast<unsigned long long>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
	return true;
}

} // namespace

bool open_file_identity(std::FILE *file, FileIdentity &identity)
{
	return identity_of_handle(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file))), identity);
}

// Only the file's attributes are asked for, and every kind of sharing
// granted, so that the look refuses no one, and no one refuses it: the
// run's own fopen of the image included.  Backup semantics open a
// directory under the name too.
bool named_file_identity(const char *name, FileIdentity &identity)
{
	HANDLE file = CreateFileA(name, FILE_READ_ATTRIBUTES,
	                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
	                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
	if (file == INVALID_HANDLE_VALUE)
		return false;
	bool known = identity_of_handle(file, identity);
	(void)CloseHandle(file);
	return known;
}

unsigned long process_id()
{
	return static_cast<unsigned long>(_getpid());
}

bool random_bytes(unsigned char *bytes, std::size_t size)
{
	return BCryptGenRandom(nullptr, bytes, static_cast<ULONG>(size),
	                       BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
}

std::FILE *create_exclusive(const char *name)
{
	HANDLE file = CreateFileA(name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
	                          nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
	if (file == INVALID_HANDLE_VALUE) {
		errno = GetLastError() == ERROR_FILE_EXISTS ? EEXIST : EACCES;
		return nullptr;
	}
	int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(file), _O_WRONLY | _O_BINARY);
	if (fd < 0) {
		(void)CloseHandle(file);
		(void)DeleteFileA(name);
		errno = EMFILE;
		return nullptr;
	}
	std::FILE *out = _fdopen(fd, "wb");
	if (out == nullptr) {
		(void)_close(fd);
		(void)DeleteFileA(name);
		errno = ENOMEM;
	}
	return out;
}

// Windows writes back on its own; the flush at the end waits for it all.
void write_back(WriteBack &, std::FILE *, std::size_t)
{
}

bool flush_to_disk(std::FILE *out)
{
	auto file = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(out)));
	return FlushFileBuffers(file) != 0;
}

ReplaceResult replace_file(const char *from, const char *to)
{
	if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0)
		return replaced;
	return is_passing_refusal(to, GetLastError()) ? replace_busy : replace_refused;
}

void pause_ms(int ms)
{
	Sleep(static_cast<DWORD>(ms));
}

// MOVEFILE_WRITE_THROUGH has made the rename durable.
bool sync_directory()
{
	return true;
}

bool delete_file(const char *name)
{
	return DeleteFileA(name) != 0;
}

void print_message(const char *message)
{
	(void)std::fputs(message, stdout);
	(void)std::fflush(stdout);
}
