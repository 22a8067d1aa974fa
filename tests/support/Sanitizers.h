#pragma once

// AddressSanitizer keeps freed memory aside for a while (256 MB by default),
// so under it a process's peak memory says nothing about its own use:
// ORVIK_ADDRESS_SANITIZER is 1 there, and memory bounds are only recorded.
#if defined(__SANITIZE_ADDRESS__)
#define ORVIK_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVIK_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef ORVIK_ADDRESS_SANITIZER
#define ORVIK_ADDRESS_SANITIZER 0
#endif
