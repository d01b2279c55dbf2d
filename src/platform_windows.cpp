// The run's platform operations on Windows.
//
// The console handler runs on a thread of its own, while the main one may
// still be writing.  The main thread holds run_lock while the removal
// command runs and while the temporary header comes to exist or ceases to;
// an interruption meanwhile is recorded and ends the run once that step is
// over, so no interpreter of the run outlives it, and the handler knows
// every file of the run's and no other.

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

namespace {

// How long a rename waits for another process to let go of the old header.
const int rename_attempts = 200;
const DWORD rename_retry_ms = 10;

// The temporary header, for the console handler: the name is read only
// while temp_published is set, which happens once the file exists.
char temp_name[64];
std::atomic<bool> temp_published{false};
std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read by the console handler");
CRITICAL_SECTION run_lock;

// With run_lock held.  The file was opened for shared deletion, so it goes
// even while the main thread still has it open.
[[noreturn]] void end_interrupted_run()
{
	if (temp_published.load(std::memory_order_acquire))
		(void)DeleteFileA(temp_name);
	ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}

// An inherited "ignore Ctrl-C" keeps Windows from calling this for Ctrl-C
// at all, and nothing here turns it off.
BOOL WINAPI on_console_interrupt(DWORD event)
{
	if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
		return FALSE;
	interrupted.store(true, std::memory_order_release);
	EnterCriticalSection(&run_lock);
	end_interrupted_run();
}

void take_run_lock()
{
	EnterCriticalSection(&run_lock);
}

// Ends the run here if an interruption came while the lock was held.
void leave_run_lock()
{
	if (interrupted.load(std::memory_order_acquire))
		end_interrupted_run();
	LeaveCriticalSection(&run_lock);
}

void remove_temp_header()
{
	take_run_lock();
	temp_published.store(false, std::memory_order_relaxed);
	(void)DeleteFileA(temp_name);
	leave_run_lock();
}

// Creates a file of a new name, never through a link and never one that
// exists, or gives -1 with errno EEXIST when the name is taken.
int create_exclusive(const char *name)
{
	HANDLE file = CreateFileA(name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
	                          nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
	if (file == INVALID_HANDLE_VALUE) {
		errno = GetLastError() == ERROR_FILE_EXISTS ? EEXIST : EACCES;
		return -1;
	}
	int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(file), _O_WRONLY | _O_BINARY);
	if (fd < 0) {
		(void)CloseHandle(file);
		(void)DeleteFileA(name);
	}
	return fd;
}

// Windows refuses to replace a file that another process holds open, as
// the del of an overlapping run does for a moment; such a hold is waited
// out.  A directory or a read-only file under the name refuses for good.
bool is_passing_refusal(DWORD error)
{
	if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION)
		return false;
	DWORD attributes = GetFileAttributesA(header_name);
	return attributes == INVALID_FILE_ATTRIBUTES ||
	       (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) == 0;
}

} // namespace

void catch_interruptions()
{
	InitializeCriticalSection(&run_lock);
	(void)SetConsoleCtrlHandler(on_console_interrupt, TRUE);
}

void remove_old_header()
{
	// del given a directory deletes the files inside it; a directory under
	// the header's name is someone's data, not an old header.
	struct _stat64 st;
	if (_stat64(header_name, &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFDIR)
		return;
	take_run_lock();
	(void)std::system("del /q _SYS_BIN.h");
	leave_run_lock();
}

std::FILE *open_input()
{
	return std::fopen(input_name, "rb");
}

std::int32_t measure_input(std::FILE *in)
{
	struct _stat64 st;
	if (_fstat64(_fileno(in), &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG)
		return -1;
	// The runtime's plain ftell is 32-bit and would wrap larger files.
	if (_fseeki64(in, 0, SEEK_END) != 0)
		return -1;
	long long end = _ftelli64(in);
	std::rewind(in);
	if (end < 0 || end > INT32_MAX)
		return -1;
	return static_cast<std::int32_t>(end);
}

std::FILE *create_temp_header()
{
	const unsigned long pid = static_cast<unsigned long>(_getpid());
	for (int attempt = 0; attempt < temp_name_attempts; attempt++) {
		take_run_lock();
		(void)std::snprintf(temp_name, sizeof temp_name, temp_name_format, header_name,
		                    pid, attempt);
		int fd = create_exclusive(temp_name);
		int create_error = errno;
		if (fd >= 0)
			temp_published.store(true, std::memory_order_release);
		leave_run_lock();
		if (fd >= 0) {
			std::FILE *out = _fdopen(fd, "wb");
			if (out == nullptr) {
				(void)_close(fd);
				remove_temp_header();
			}
			return out;
		}
		if (create_error != EEXIST)
			break;
	}
	return nullptr;
}

bool finish_temp_header(std::FILE *out, bool written)
{
	written = written && std::fflush(out) == 0 && std::ferror(out) == 0;
	// On the disk before the rename can show it.
	auto file = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(out)));
	written = written && FlushFileBuffers(file) != 0;
	if (std::fclose(out) != 0)
		written = false;
	if (!written)
		remove_temp_header();
	return written;
}

bool rename_temp_header()
{
	for (int attempt = 0; attempt < rename_attempts; attempt++) {
		take_run_lock();
		bool renamed = MoveFileExA(temp_name, header_name,
		                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
		DWORD error = GetLastError();
		if (renamed)
			temp_published.store(false, std::memory_order_relaxed);
		leave_run_lock();
		if (renamed)
			return true;
		if (!is_passing_refusal(error))
			break;
		Sleep(rename_retry_ms);
	}
	remove_temp_header();
	return false;
}
