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
	unsigned char *image = read_image(in, length);
	(void)std::fclose(in);
	if (image == nullptr)
		return report(read_error);

	std::FILE *out = create_temp_header();
	if (out == nullptr) {
		std::free(image);
		return report(create_error);
	}
	// The header writer hands over the text in blocks of its own, large
	// enough to go to the system as they are; a stream buffer would only
	// copy them once more.
	(void)std::setvbuf(out, nullptr, _IONBF, 0);
	bool written = write_sys_header(out, image, length);
	std::free(image);
	if (!finish_temp_header(out, written))
		return write_failed_status;
	if (!rename_temp_header())
		return report(create_error);
	return 0;
}
