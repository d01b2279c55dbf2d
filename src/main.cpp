// drv2h: turns drv.sys in the current directory into the C header _SYS_BIN.h.

#include "header_writer.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <sys/stat.h>
#ifdef __linux__
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

const char input_name[] = "drv.sys";
const char header_name[] = "_SYS_BIN.h";

void remove_old_header()
{
#ifdef _WIN32
	// del given a directory deletes the files inside it; a directory under
	// the header's name is someone's data, not an old header.
	struct _stat64 st;
	if (_stat64(header_name, &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFDIR)
		return;
	std::system("del /q _SYS_BIN.h");
#else
	// POSIX shells have no del; removing the name directly also removes a
	// link itself rather than what it points to.
	std::remove(header_name);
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
	madvise(reinterpret_cast<void *>(start), end - start, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
	madvise(reinterpret_cast<void *>(start), end - start, MADV_POPULATE_WRITE);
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

// A header whose writes failed is removed, even when the close itself
// succeeds, so that no truncated header passes for a good one.
int close_header(std::FILE *out)
{
	bool write_failed = std::ferror(out) != 0;
	if (std::fclose(out) != 0 || write_failed) {
		std::remove(header_name);
		return -1;
	}
	return 0;
}

} // namespace

int main()
{
	remove_old_header();

	std::FILE *in = std::fopen(input_name, "rb");
	if (in == nullptr)
		return std::printf("open drv error.\n");
	std::int32_t length = measure_input(in);
	if (length < 0) {
		std::fclose(in);
		return std::printf("size drv error.\n");
	}
	unsigned char *image = read_image(in, length);
	std::fclose(in);
	if (image == nullptr)
		return std::printf("read drv error.\n");

	std::FILE *out = std::fopen(header_name, "w");
	if (out == nullptr) {
		std::free(image);
		return std::printf("create _SYS_BIN.h error.\n");
	}
	// The header writer hands over the text in blocks of its own, large
	// enough to go to the system as they are; a stream buffer would only
	// copy them once more.
	std::setvbuf(out, nullptr, _IONBF, 0);
	write_sys_header(out, image, length);
	std::free(image);
	return close_header(out);
}
