// drv2h: turns drv.sys in the current directory into the C header _SYS_BIN.h.

#include "header_writer.h"
#include "platform.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

const char open_error[] = "open drv error.\n";
const char size_error[] = "size drv error.\n";
const char read_error[] = "read drv error.\n";
const char create_error[] = "create _SYS_BIN.h error.\n";
// A write, the flush to the disk or the close of the header failed.
const int write_failed_status = -1;

// Prints a failure's message and gives the run's status: the message's
// length, newline included, whether or not the printing went through.
template <std::size_t size>
int report(const char (&message)[size])
{
	(void)std::fputs(message, stdout);
	return static_cast<int>(size - 1);
}

// Reads the next `size` bytes of the input, all of them or it fails: a
// file that shrank since it was measured reads short.
bool read_block(std::FILE *in, unsigned char *block, std::size_t size)
{
	return std::fread(block, 1, size, in) == size;
}

std::size_t next_block_size(std::int32_t left)
{
	auto remaining = static_cast<std::size_t>(left);
	return remaining < sys_header_block_bytes ? remaining : sys_header_block_bytes;
}

} // namespace

int main()
{
	catch_interruptions();
	remove_old_header();

	std::FILE *in = open_input();
	if (in == nullptr)
		return report(open_error);
	std::int32_t length = measure_input(in);
	if (length < 0) {
		(void)std::fclose(in);
		return report(size_error);
	}
	// The image goes through one block of its own, a block of the writer's
	// text at a time; the first is read before the header is created.
	auto *block = static_cast<unsigned char *>(std::malloc(sys_header_block_bytes));
	SysHeaderWriter writer;
	std::size_t size = next_block_size(length);
	if (block == nullptr || !begin_sys_header(writer, length) || !read_block(in, block, size)) {
		discard_sys_header(writer);
		std::free(block);
		(void)std::fclose(in);
		return report(read_error);
	}

	std::FILE *out = create_temp_header();
	if (out == nullptr) {
		discard_sys_header(writer);
		std::free(block);
		(void)std::fclose(in);
		return report(create_error);
	}
	// The writer hands over its text in blocks large enough to go to the
	// system as they are; a stream buffer would only copy them once more.
	(void)std::setvbuf(out, nullptr, _IONBF, 0);
	bool written = true, read = true;
	for (std::int32_t left = length; left > 0 && written && read;) {
		written = put_sys_header(writer, out, block, size);
		left -= static_cast<std::int32_t>(size);
		size = next_block_size(left);
		read = left == 0 || read_block(in, block, size);
	}
	(void)std::fclose(in);
	std::free(block);
	if (!read) {
		discard_sys_header(writer);
		(void)finish_temp_header(out, false);
		return report(read_error);
	}
	written = end_sys_header(writer, out) && written;
	if (!finish_temp_header(out, written))
		return write_failed_status;
	if (!rename_temp_header())
		return report(create_error);
	return 0;
}
