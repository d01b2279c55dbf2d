// Preloaded into the program (LD_PRELOAD) to make one of its calls on the
// header fail as no file system here makes it fail, DRV2H_TEST_FAIL naming
// which:
//
//   fdopen   a stream for writing cannot be made (ENOMEM)
//   fsync    the flush of a file to the disk fails (EIO)
//   fclose   the close of a stream for writing fails (EIO), the stream
//            closed all the same, as a close that reports a late write
//            error leaves it

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool failing(const char *call)
{
	const char *fail = std::getenv("DRV2H_TEST_FAIL");
	return fail != nullptr && std::strcmp(fail, call) == 0;
}

bool is_for_writing(int fd)
{
	int flags = fcntl(fd, F_GETFL);
	return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
}

bool is_regular_file(int fd)
{
	struct stat st;
	return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

extern "C" std::FILE *fdopen(int fd, const char *mode)
{
	if (failing("fdopen") && std::strchr(mode, 'w') != nullptr) {
		errno = ENOMEM;
		return nullptr;
	}
	using Function = std::FILE *(*)(int, const char *);
	return reinterpret_cast<Function>(dlsym(RTLD_NEXT, "fdopen"))(fd, mode);
}

extern "C" int fsync(int fd)
{
	if (failing("fsync") && is_regular_file(fd)) {
		errno = EIO;
		return -1;
	}
	using Function = int (*)(int);
	return reinterpret_cast<Function>(dlsym(RTLD_NEXT, "fsync"))(fd);
}

extern "C" int fclose(std::FILE *stream)
{
	bool fails = failing("fclose") && is_for_writing(fileno(stream)) &&
	             is_regular_file(fileno(stream));
	using Function = int (*)(std::FILE *);
	int closed = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "fclose"))(stream);
	if (!fails)
		return closed;
	errno = EIO;
	return EOF;
}
