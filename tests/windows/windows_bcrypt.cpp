// A stand-in for bcrypt.dll, for the Windows unit tests under Wine, which
// load it from beside them (WINEDLLOVERRIDES=bcrypt=n,b): its
// BCryptGenRandom fails while the variable DRV2H_TEST_RANDOM_FAILS is set
// in the process, as a system without a random source would, and otherwise
// fills the buffer from RtlGenRandom.  As the system's does, it refuses a
// call with no algorithm that does not ask for the system's preferred
// generator.  drv2h_bcrypt_stand_in tells it from Wine's.

#include <windows.h>

#include <ntsecapi.h>

namespace {

const LONG status_unsuccessful = static_cast<LONG>(0xC0000001);
const LONG status_invalid_handle = static_cast<LONG>(0xC0000008);
// BCRYPT_USE_SYSTEM_PREFERRED_RNG, as bcrypt.h defines it.
const ULONG use_system_preferred_rng = 0x00000002;

} // namespace

extern "C" __declspec(dllexport) LONG WINAPI BCryptGenRandom(void *algorithm,
                                                            unsigned char *buffer, ULONG size,
                                                            ULONG flags)
{
	if (algorithm == nullptr && (flags & use_system_preferred_rng) == 0)
		return status_invalid_handle;
	if (GetEnvironmentVariableA("DRV2H_TEST_RANDOM_FAILS", nullptr, 0) != 0)
		return status_unsuccessful;
	return RtlGenRandom(buffer, size) ? 0 : status_unsuccessful;
}

extern "C" __declspec(dllexport) int drv2h_bcrypt_stand_in()
{
	return 1;
}
