# Release builds are hardened as Debian hardens its own packages on amd64
# and i386 (dpkg-buildflags with hardening=+all, less PIE, which the
# compiler already gives every program): canaries in functions with arrays
# or address-taken locals, probed stack growth, checked string and memory
# calls where the compiler knows the buffer's size, branch-target marks for
# the processor's shadow stack, and a GOT made read-only after the loader
# has bound every symbol at start.
#
# Release is what scripts/package and scripts/bench build, so the packages
# and the benchmark figures come from the same hardened code. Sanitizer
# builds stay as they are: their instrumentation does the checking, and
# _FORTIFY_SOURCE's wrappers would hide calls from it.
option(ZQ_HARDEN "Harden Release builds as Debian hardens its packages" ON)
if(ZQ_HARDEN AND NOT ZQ_SANITIZE AND CMAKE_BUILD_TYPE STREQUAL "Release")
  add_compile_options(-fstack-protector-strong -fstack-clash-protection -fcf-protection)
  # Undefined first: a compiler that defines the macro itself would warn of
  # the redefinition. As options, not definitions, to keep the two in order.
  add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
  add_link_options(LINKER:-z,relro LINKER:-z,now)
endif()
