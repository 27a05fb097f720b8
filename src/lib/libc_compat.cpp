// The C++ runtime is linked into the extension (see CMakeLists.txt).  Built
// against glibc 2.38 or later, its emergency exception pool reads its tunable
// with __isoc23_strtoul, which older glibcs lack, and that one reference
// would keep the extension from loading on glibc 2.36 (Debian 12).  Defined
// here, the reference never reaches the C library; the version script keeps
// the definition local.  The C23 function differs from strtoul only in also
// reading a "0b" prefix for bases 0 and 2, which that caller never asks for.
#include <features.h>

#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 38)
// Named by its symbol, so that C23 headers cannot redirect it to the new one.
extern "C" unsigned long quorvel_libc_strtoul(const char* text, char** end, int base) noexcept
    __asm__("strtoul");

extern "C" unsigned long __isoc23_strtoul(const char* text, char** end, int base) noexcept {
  return quorvel_libc_strtoul(text, end, base);
}
#endif
