// The engine the layer's tests make their loops with: select, unless
// SOCKDISPATCH_TEST_ENGINE=epoll (tests/CMakeLists.txt registers each host
// and TLS test a second time so, with the suffix .epoll).
#pragma once

#include <cstdlib>
#include <cstring>

#include "sockdispatch/host/event_loop.h"

namespace test_support {

inline sockdispatch::engine test_engine() {
    const char* e = std::getenv("SOCKDISPATCH_TEST_ENGINE");
    return e != nullptr && std::strcmp(e, "epoll") == 0 ? sockdispatch::engine::epoll
                                                        : sockdispatch::engine::select;
}

// For the few tests of select's own limits.
#define SKIP_UNLESS_SELECT()                                             \
    do {                                                                 \
        if (test_support::test_engine() != sockdispatch::engine::select) \
            GTEST_SKIP() << "about select's limits";                     \
    } while (false)

}  // namespace test_support
