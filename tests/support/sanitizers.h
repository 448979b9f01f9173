#pragma once

// KESTROVE_TEST_ASAN is 1 in a build with AddressSanitizer: GCC says so with
// __SANITIZE_ADDRESS__, clang 14 only through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define KESTROVE_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTROVE_TEST_ASAN 1
#endif
#endif
#ifndef KESTROVE_TEST_ASAN
#define KESTROVE_TEST_ASAN 0
#endif
