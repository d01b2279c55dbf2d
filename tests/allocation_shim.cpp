// Preloaded into the program (LD_PRELOAD) to make its allocations fail:
// malloc refuses requests of DRV2H_TEST_FAIL_ALLOCATIONS_FROM bytes or
// more.  Not for a program built with AddressSanitizer, whose allocator
// this would bypass.

#include <cerrno>
#include <cstddef>
#include <cstdlib>

extern "C" void *__libc_malloc(std::size_t size);

namespace {

std::size_t failing_allocation_size()
{
	const char *from = std::getenv("DRV2H_TEST_FAIL_ALLOCATIONS_FROM");
	return from != nullptr ? static_cast<std::size_t>(std::atoll(from)) : 0;
}

} // namespace

extern "C" void *malloc(std::size_t size)
{
	static const std::size_t refused_from = failing_allocation_size();
	if (refused_from != 0 && size >= refused_from) {
		errno = ENOMEM;
		return nullptr;
	}
	return __libc_malloc(size);
}
