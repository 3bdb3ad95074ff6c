#pragma once

#include <cstdio>
#include <cstdlib>

// A property a fuzz target checks on every input: when it does not hold, the
// input is reported as a crash and saved by the fuzzer.
#define FUZZ_CHECK(condition)                                                                  \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (false)
