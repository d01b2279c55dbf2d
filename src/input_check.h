#ifndef DRV2H_INPUT_CHECK_H
#define DRV2H_INPUT_CHECK_H

// Whether the bytes a run read are the ones drv.sys holds at its end: the
// input's stamp as measured at the opening, the system's guard against
// writers where it has one, a digest of what was read under keys drawn for
// the run, and the comparison at the end, which reads the image again
// unless the guard held throughout.

#include "image_digest.h"
#include "platform.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct InputCheck {
	InputStamp measured = {};
	// Whether the system tells the run of any open for writing from the
	// opening on.
	bool guarded = false;
	// The digest's keys are drawn for this run, so that no writer can
	// compute a rewrite that folds to the same digest.
	ImageDigest start = {};
	ImageDigest read = {};
};

// Measures the open input, guards it where the system can, and draws the
// digest's keys; false where the input is not a regular file or cannot be
// examined.
bool begin_input_check(InputCheck &check, std::FILE *in);

// The size of the next block of a reading with `left` bytes to go, in
// blocks of `block_bytes`.
std::size_t next_block_size(std::int32_t left, std::size_t block_bytes);

// Reads the next `size` bytes of the input into `block` and the run's
// digest, all of them or it fails: a file that shrank since it was
// measured reads short.
bool read_checked_block(InputCheck &check, std::FILE *in, unsigned char *block, std::size_t size);

// Whether the input, under its name, still holds the `length` bytes the
// run read, and no more; it may read them again through `block`, of
// `block_bytes`.
bool input_unchanged(InputCheck &check, std::FILE *in, unsigned char *block,
                     std::size_t block_bytes, std::int32_t length);

#endif
