// The image's check: what the run read against what drv.sys holds at its
// end.

#include "input_check.h"

#include <cstring>

namespace {

const unsigned char foreseeable_key_byte = 0x9e;

bool read_block(std::FILE *in, unsigned char *block, std::size_t size, ImageDigest &digest)
{
	if (std::fread(block, 1, size, in) != size)
		return false;
	digest_bytes(digest, block, size);
	return true;
}

// Whether the input, read once more from its start, still holds what the
// run read.
bool input_reads_the_same(InputCheck &check, std::FILE *in, unsigned char *block,
                          std::size_t block_bytes, std::int32_t length)
{
	if (std::fseek(in, 0, SEEK_SET) != 0)
		return false;
	ImageDigest again = check.start;
	for (std::int32_t left = length; left > 0;) {
		std::size_t size = next_block_size(left, block_bytes);
		if (!read_block(in, block, size, again))
			return false;
		left -= static_cast<std::int32_t>(size);
	}
	return same_digest(again, check.read);
}

// Whether drv.sys, looked up by its name now, is the file the run has open:
// not once another file was renamed onto the name, or the image removed,
// by a process that the platform's sharing does not bind (on Windows:
// Wine's native processes, a share's other clients).
bool input_still_named(std::FILE *in)
{
	FileIdentity opened = {}, named = {};
	return open_file_identity(in, opened) && named_file_identity(input_name, named) &&
	       same_file(opened, named);
}

bool same_stamp(const InputStamp &a, const InputStamp &b)
{
	return a.size == b.size && a.modified[0] == b.modified[0] && a.modified[1] == b.modified[1] &&
	       a.changed[0] == b.changed[0] && a.changed[1] == b.changed[1];
}

} // namespace

bool begin_input_check(InputCheck &check, std::FILE *in)
{
	if (!stamp_input(in, check.measured))
		return false;
	check.guarded = guard_input(in);
	// Without a random source the keys are these bytes, which anyone can
	// foresee, as the temporary names are then, and the run goes on.
	unsigned char drawn[image_digest_key_bytes];
	std::memset(drawn, foreseeable_key_byte, sizeof drawn);
	(void)random_bytes(drawn, sizeof drawn);
	check.start = start_digest(drawn);
	check.read = check.start;
	return true;
}

std::size_t next_block_size(std::int32_t left, std::size_t block_bytes)
{
	auto remaining = static_cast<std::size_t>(left);
	return remaining < block_bytes ? remaining : block_bytes;
}

bool read_checked_block(InputCheck &check, std::FILE *in, unsigned char *block, std::size_t size)
{
	return read_block(in, block, size, check.read);
}

// A file renamed onto the name is another image, and a file of another
// size is being written, or was.  Where the guard held, nobody can have
// written the image since it was measured; a broken one is a writer, a
// changed image.  Otherwise the image is read again and compared, whatever
// its stamp says: a write within the grain of the file system's times (two
// seconds on FAT, one on ext3 and HFS+, a clock tick on Linux before 6.13)
// moves no time at all.  The same bytes give the header, any other is a
// read error; and nothing the stamp can see may move while the image is
// read again.
bool input_unchanged(InputCheck &check, std::FILE *in, unsigned char *block,
                     std::size_t block_bytes, std::int32_t length)
{
	InputStamp before = {}, after = {};
	if (!input_still_named(in) || !stamp_input(in, before) || before.size != check.measured.size)
		return false;
	if (check.guarded)
		return input_guard_held(in);
	return input_reads_the_same(check, in, block, block_bytes, length) && stamp_input(in, after) &&
	       same_stamp(after, before);
}
