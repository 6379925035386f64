// VELMORAN_SANITIZED is defined in a build under AddressSanitizer or ThreadSanitizer (g++ and
// clang spell it differently). Such a build reserves terabytes of address space and handles failed
// allocations its own way, so tests that cap a process's address space run only without it.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELMORAN_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELMORAN_SANITIZED 1
#endif
#endif
