// drv2h: turns drv.sys in the current directory into the C header _SYS_BIN.h.
//
// The header is written under a temporary name beside it and renamed onto
// _SYS_BIN.h only once it is complete, so the name holds either nothing or
// a whole header, whichever way a run ends.

#include "header_writer.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <unistd.h>
#endif
#ifdef __linux__
#include <sys/mman.h>
#endif

namespace {

const char input_name[] = "drv.sys";
const char header_name[] = "_SYS_BIN.h";
// Temporary names are the header's name, the process id and an attempt
// number, tried in turn while a leftover of a killed run holds one.
const int temp_name_attempts = 100;
#ifdef _WIN32
// How long a rename waits for another process to let go of the old header.
const int rename_attempts = 200;
const DWORD rename_retry_ms = 10;
#endif

// The temporary header, for the interruption handler: the name is only
// read while temp_in_use is set.
char temp_name[64];
volatile std::sig_atomic_t temp_in_use = 0;

void remove_temp_header()
{
	if (temp_in_use)
		(void)std::remove(temp_name);
	temp_in_use = 0;
}

#ifdef _WIN32

// Runs on a thread of its own while the main one may still be writing: the
// file was opened for shared deletion, so it goes when the process ends.
BOOL WINAPI on_console_interrupt(DWORD event)
{
	if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
		return FALSE;
	if (temp_in_use)
		(void)DeleteFileA(temp_name);
	ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}

void catch_interruptions()
{
	(void)SetConsoleCtrlHandler(on_console_interrupt, TRUE);
}

#else

// Removes the temporary header, then lets the signal end the process as
// it would have, so that the caller sees an interrupted run.
void on_interrupt(int signal_number)
{
	if (temp_in_use)
		(void)unlink(temp_name);
	(void)raise(signal_number);
}

void catch_interruptions()
{
	struct sigaction action = {};
	action.sa_handler = on_interrupt;
	action.sa_flags = SA_RESETHAND;
	const int interruptions[] = {SIGINT, SIGTERM, SIGHUP};
	for (int signal_number : interruptions)
		(void)sigaction(signal_number, &action, nullptr);
	// Past a file-size limit a write then fails and the run reports it,
	// instead of being killed with the temporary header left behind.
	(void)signal(SIGXFSZ, SIG_IGN);
}

#endif

void remove_old_header()
{
#ifdef _WIN32
	// del given a directory deletes the files inside it; a directory under
	// the header's name is someone's data, not an old header.
	struct _stat64 st;
	if (_stat64(header_name, &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFDIR)
		return;
	(void)std::system("del /q _SYS_BIN.h");
#else
	// POSIX shells have no del.  unlink removes a link itself rather than
	// what it points to, and never a directory.  Whatever it cannot remove
	// stays until the rename replaces it or fails.
	(void)unlink(header_name);
#endif
}

// The input opened for reading without waiting: a FIFO or a device that
// would block the open is then refused by its type.
std::FILE *open_input()
{
#ifdef _WIN32
	return std::fopen(input_name, "rb");
#else
	int fd = open(input_name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0)
		return nullptr;
	(void)fcntl(fd, F_SETFL, 0);
	std::FILE *in = fdopen(fd, "rb");
	if (in == nullptr)
		(void)close(fd);
	return in;
#endif
}

bool is_regular_file(std::FILE *in)
{
#ifdef _WIN32
	struct _stat64 st;
	if (_fstat64(_fileno(in), &st) != 0)
		return false;
	return (st.st_mode & _S_IFMT) == _S_IFREG;
#else
	struct stat st;
	if (fstat(fileno(in), &st) != 0)
		return false;
	return S_ISREG(st.st_mode);
#endif
}

// The size of the input by its end position, or -1 when it is not a regular
// file, cannot be measured, or does not fit the header's signed 32-bit length.
std::int32_t measure_input(std::FILE *in)
{
	if (!is_regular_file(in))
		return -1;
#ifdef _WIN32
	// The runtime's plain ftell is 32-bit and would wrap larger files.
	if (_fseeki64(in, 0, SEEK_END) != 0)
		return -1;
	long long end = _ftelli64(in);
#else
	if (fseeko(in, 0, SEEK_END) != 0)
		return -1;
	long long end = ftello(in);
#endif
	std::rewind(in);
	if (end < 0 || end > INT32_MAX)
		return -1;
	return static_cast<std::int32_t>(end);
}

// Asks for huge pages under a large image and has them mapped in one go:
// reading into fresh memory otherwise takes a page fault per 4 KiB, which
// is most of the cost of the read.  Both are hints; kernels without them,
// and other systems, give the image plain pages on demand.
void prepare_image_pages(unsigned char *image, std::int32_t length)
{
#ifdef __linux__
	const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
	std::uintptr_t start = (reinterpret_cast<std::uintptr_t>(image) + page - 1) & ~(page - 1);
	std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(image) + length) & ~(page - 1);
	if (end <= start)
		return;
	(void)madvise(reinterpret_cast<void *>(start), end - start, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
	(void)madvise(reinterpret_cast<void *>(start), end - start, MADV_POPULATE_WRITE);
#endif
#else
	(void)image;
	(void)length;
#endif
}

// The whole input in one block, or null when it cannot be allocated or
// reads short.
unsigned char *read_image(std::FILE *in, std::int32_t length)
{
	auto *image = static_cast<unsigned char *>(std::malloc(length > 0 ? length : 1));
	if (image == nullptr)
		return nullptr;
	prepare_image_pages(image, length);
	if (std::fread(image, 1, length, in) != static_cast<std::size_t>(length)) {
		std::free(image);
		return nullptr;
	}
	return image;
}

// Creates a file of a new name, never through a link and never one that
// exists, or gives -1.  On Windows the file may be deleted while open, so
// that the interruption handler can remove it.
int create_exclusive(const char *name)
{
#ifdef _WIN32
	HANDLE file = CreateFileA(name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
	                          nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
	if (file == INVALID_HANDLE_VALUE) {
		errno = GetLastError() == ERROR_FILE_EXISTS ? EEXIST : EACCES;
		return -1;
	}
	int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(file), _O_WRONLY | _O_BINARY);
	if (fd < 0)
		(void)CloseHandle(file);
	return fd;
#else
	return open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
#endif
}

// The temporary header, opened for writing, or null.  Binary mode: the
// header writer forms the platform's line ends itself, so that on Windows
// the runtime need not translate the text through a small buffer of its
// own, a system call for every kilobyte or two.  Its name
// is published to the interruption handler before the file exists, so that
// no moment leaves a file the handler does not know of.
std::FILE *create_temp_header()
{
#ifdef _WIN32
	const unsigned long pid = static_cast<unsigned long>(_getpid());
#else
	const unsigned long pid = static_cast<unsigned long>(getpid());
#endif
	for (int attempt = 0; attempt < temp_name_attempts; attempt++) {
		temp_in_use = 0;
		(void)std::snprintf(temp_name, sizeof temp_name, "%s.%lu.%d.tmp",
		                    header_name, pid, attempt);
		temp_in_use = 1;
		int fd = create_exclusive(temp_name);
		if (fd >= 0) {
#ifdef _WIN32
			std::FILE *out = _fdopen(fd, "wb");
			if (out == nullptr)
				(void)_close(fd);
#else
			std::FILE *out = fdopen(fd, "wb");
			if (out == nullptr)
				(void)close(fd);
#endif
			if (out == nullptr)
				remove_temp_header();
			return out;
		}
		if (errno != EEXIST)
			break;
	}
	temp_in_use = 0;
	return nullptr;
}

// Closes the temporary header and tells whether all of it reached the file;
// a header that did not is removed.
bool close_temp_header(std::FILE *out, bool written)
{
	written = written && std::ferror(out) == 0;
	if (std::fclose(out) != 0)
		written = false;
	if (!written)
		remove_temp_header();
	return written;
}

#ifdef _WIN32
// Windows refuses to replace a file that another process holds open, as
// the del of an overlapping run does for a moment; such a hold is waited
// out.  A directory or a read-only file under the name refuses for good.
bool replace_header_file()
{
	for (int attempt = 0; attempt < rename_attempts; attempt++) {
		if (MoveFileExA(temp_name, header_name, MOVEFILE_REPLACE_EXISTING))
			return true;
		DWORD error = GetLastError();
		if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION)
			return false;
		DWORD attributes = GetFileAttributesA(header_name);
		if (attributes != INVALID_FILE_ATTRIBUTES &&
		    (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0)
			return false;
		Sleep(rename_retry_ms);
	}
	return false;
}
#endif

// Puts the complete header under its name in one step, replacing whatever
// file stands there.  A directory or, on Windows, a read-only file under
// the name stays, and the temporary header is removed.
bool rename_temp_header()
{
#ifdef _WIN32
	bool renamed = replace_header_file();
#else
	bool renamed = std::rename(temp_name, header_name) == 0;
#endif
	if (!renamed) {
		remove_temp_header();
		return false;
	}
	temp_in_use = 0;
	return true;
}

} // namespace

int main()
{
	catch_interruptions();
	remove_old_header();

	std::FILE *in = open_input();
	if (in == nullptr)
		return std::printf("open drv error.\n");
	std::int32_t length = measure_input(in);
	if (length < 0) {
		(void)std::fclose(in);
		return std::printf("size drv error.\n");
	}
	unsigned char *image = read_image(in, length);
	(void)std::fclose(in);
	if (image == nullptr)
		return std::printf("read drv error.\n");

	std::FILE *out = create_temp_header();
	if (out == nullptr) {
		std::free(image);
		return std::printf("create _SYS_BIN.h error.\n");
	}
	// The header writer hands over the text in blocks of its own, large
	// enough to go to the system as they are; a stream buffer would only
	// copy them once more.
	(void)std::setvbuf(out, nullptr, _IONBF, 0);
	bool written = write_sys_header(out, image, length);
	std::free(image);
	if (!close_temp_header(out, written))
		return -1;
	if (!rename_temp_header())
		return std::printf("create _SYS_BIN.h error.\n");
	return 0;
}
