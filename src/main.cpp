// drv2h: turns drv.sys in the current directory into the C header _SYS_BIN.h.

#include "header_writer.h"
#include "input_check.h"
#include "platform.h"
#include "temp_header.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

const char open_error[] = "open drv error.\n";
const char size_error[] = "size drv error.\n";
const char read_error[] = "read drv error.\n";
const char create_error[] = "create _SYS_BIN.h error.\n";
// A write, the flush to the disk or the close of the header failed, or
// the directory's flush after the rename (the header then stays, whole).
const int write_failed_status = -1;

enum Outcome { converted, cannot_open, cannot_measure, cannot_read, cannot_create, cannot_write };

// What a run holds, released in one place whichever step ends it.
struct Run {
	std::FILE *in = nullptr;
	InputCheck check;
	unsigned char *block = nullptr;
	char *text = nullptr;
	TempHeader temp;
};

// Prints a failure's message and gives the run's status: the message's
// length, newline included, whether or not the printing went through.
template <std::size_t size>
int report(const char (&message)[size])
{
	print_message(message);
	return static_cast<int>(size - 1);
}

// The input's length, or -1 when it does not fit the header's signed
// 32-bit length.
std::int32_t length_of(const InputStamp &stamp)
{
	return stamp.size <= INT32_MAX ? static_cast<std::int32_t>(stamp.size) : -1;
}

Outcome convert(Run &run)
{
	run.in = open_input();
	if (run.in == nullptr)
		return cannot_open;
	if (!begin_input_check(run.check, run.in))
		return cannot_measure;
	const std::int32_t length = length_of(run.check.measured);
	if (length < 0)
		return cannot_measure;

	// The image goes through one block, and its text through one buffer,
	// a block at a time.  The first block is read before the temporary
	// header is created, so that an image that cannot be read leaves none.
	run.block = static_cast<unsigned char *>(std::malloc(sys_header_block_bytes));
	run.text = static_cast<char *>(std::malloc(sys_header_text_room));
	if (run.block == nullptr || run.text == nullptr)
		return cannot_read;
	std::size_t size = next_block_size(length, sys_header_block_bytes);
	if (!read_checked_block(run.check, run.in, run.block, size))
		return cannot_read;
	if (!create_temp_header(run.temp))
		return cannot_create;

	const SysHeaderFormatter formatter = sys_header_formatter();
	char *text_end = put_sys_header_prologue(run.text, length);
	for (std::int32_t left = length;;) {
		left -= static_cast<std::int32_t>(size);
		bool last = left == 0;
		text_end = put_sys_header_block(text_end, run.block, size, last, formatter);
		if (!write_temp_header(run.temp, run.text, static_cast<std::size_t>(text_end - run.text)))
			return cannot_write;
		if (last)
			break;
		size = next_block_size(left, sys_header_block_bytes);
		if (!read_checked_block(run.check, run.in, run.block, size))
			return cannot_read;
		text_end = run.text;
	}
	if (!close_temp_header(run.temp))
		return cannot_write;
	// Once the header is on the disk, which can take long, so that nothing
	// but the rename comes between the image's check and the header's
	// appearance.
	if (!input_unchanged(run.check, run.in, run.block, sys_header_block_bytes, length))
		return cannot_read;
	switch (commit_temp_header(run.temp)) {
	case committed:
		return converted;
	case commit_refused:
		return cannot_create;
	case commit_not_durable:
		break;
	}
	return cannot_write;
}

void release(Run &run)
{
	rollback_temp_header(run.temp);
	std::free(run.text);
	std::free(run.block);
	if (run.in != nullptr)
		(void)std::fclose(run.in);
}

int status_of(Outcome outcome)
{
	switch (outcome) {
	case converted:
		break;
	case cannot_open:
		return report(open_error);
	case cannot_measure:
		return report(size_error);
	case cannot_read:
		return report(read_error);
	case cannot_create:
		return report(create_error);
	case cannot_write:
		return write_failed_status;
	}
	return 0;
}

} // namespace

int main()
{
	// Without its handlers the run goes on, its header still whole or
	// absent; an interruption may then leave the temporary file, as SIGKILL
	// does.  The calls refuse only signals that cannot be caught.
	(void)catch_interruptions(remove_interrupted_temp_header);
	remove_old_header();

	Run run;
	Outcome outcome = convert(run);
	release(run);
	return status_of(outcome);
}
