// Preloaded into the program (LD_PRELOAD) to make its allocations fail:
// malloc refuses requests of DRV2H_TEST_FAIL_ALLOCATIONS_FROM bytes or
// more, and below DRV2H_TEST_FAIL_ALLOCATIONS_BELOW bytes where that is
// set.  Not for a program built with AddressSanitizer, whose allocator
// this would bypass.

#include <cerrno>
#include <cstddef>
#include <cstdlib>

extern "C" void *__libc_malloc(std::size_t size);

namespace {

std::size_t size_from(const char *variable, std::size_t unset)
{
	const char *value = std::getenv(variable);
	return value != nullptr ? static_cast<std::size_t>(std::atoll(value)) : unset;
}

} // namespace

extern "C" void *malloc(std::size_t size)
{
	static const std::size_t refused_from = size_from("DRV2H_TEST_FAIL_ALLOCATIONS_FROM", 0);
	static const std::size_t refused_below =
		size_from("DRV2H_TEST_FAIL_ALLOCATIONS_BELOW", static_cast<std::size_t>(-1));
	if (refused_from != 0 && size >= refused_from && size < refused_below) {
		errno = ENOMEM;
		return nullptr;
	}
	return __libc_malloc(size);
}
