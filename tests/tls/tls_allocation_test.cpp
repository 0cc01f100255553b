// An idle TLS connection holds no output storage, and its steady answers
// allocate nothing: the transport gathers its records in a block of the
// thread's buffer pool and gives it back once they are on the socket. The
// global operator new and delete are replaced here, in a binary of its own,
// to count calls and the bytes they hold; OpenSSL's own allocations go to
// malloc and are not counted. The print functions do nothing.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "sockdispatch/host.h"
#include "sockdispatch/tls.h"
#include "test_engine.h"

namespace {

bool counting = false;
long calls = 0;
std::size_t live = 0;  // bytes held through operator new, counted or not

constexpr std::size_t header = alignof(std::max_align_t);  // the size, in front of the block

__attribute__((noinline)) void* counted(std::size_t n) {
    char* raw = static_cast<char*>(std::malloc(n + header));
    if (raw == nullptr) return nullptr;
    *reinterpret_cast<std::size_t*>(raw) = n;
    live += n;
    if (counting) ++calls;
    return raw + header;
}

// Out of line, so that GCC does not pair this free with operator new.
__attribute__((noinline)) void release(void* p) {
    if (p == nullptr) return;
    char* raw = static_cast<char*>(p) - header;
    live -= *reinterpret_cast<std::size_t*>(raw);
    if (counting) ++calls;  // a free in a steady answer is as bad as an allocation
    std::free(raw);
}

void* or_throw(void* p) {
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

void* operator new(std::size_t n) { return or_throw(counted(n)); }
void* operator new[](std::size_t n) { return or_throw(counted(n)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

void srv_dbgprintf(const char*, ...) {}
void srv_internal_dbgprintf(const char*, ...) {}

namespace tls_test {
namespace {

using namespace sockdispatch;

buffer_pool& pool() { return buffer_pool::this_thread(); }

// Bytes held through operator new beyond the pool's spare blocks.
std::size_t held_outside_the_pool() { return live - pool().pooled_bytes(); }

// Answers each request line with *answer.
class answers : public connection {
public:
    answers(event_loop& loop, const std::string*& answer) : connection(loop), answer_(answer) {}
    void on_data() override {
        const std::string_view in = input();
        if (in.empty() || in.back() != '\n') return;
        consume(in.size());
        write(*answer_);
    }

private:
    const std::string*& answer_;
};

class tls_allocations : public ::testing::Test {
protected:
    void SetUp() override {
        // A memory checker may put its own operator new in place of ours.
        counting = true;
        calls = 0;
        delete new int(0);
        counting = false;
        if (calls != 2) GTEST_SKIP() << "operator new is not the one counting";
        dispatcher::channels.clear();
    }
};

TEST_F(tls_allocations, an_idle_connection_keeps_no_output_and_steady_answers_allocate_nothing) {
    std::string error;
    pem_certificate pem;
    ASSERT_TRUE(make_self_signed_certificate({"localhost"}, pem, error)) << error;
    tls_context server_tls = tls_context::server_from_pem(pem.certificate, pem.private_key, {}, error);
    ASSERT_TRUE(server_tls) << error;
    tls_client_options client_options;
    client_options.trust_system_store = false;
    client_options.trusted_ca_pem = pem.certificate;
    tls_context client_tls = tls_context::client(client_options, error);
    ASSERT_TRUE(client_tls) << error;
    // Sizes in the order they come: each differs from what the last left.
    const std::string sizes[] = {std::string(100, 'a'), std::string(1500, 'b'), std::string(8 * 1024, 'c'),
                                 std::string(48 * 1024, 'd')};
    const std::string* answer = &sizes[0];

    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    std::unique_ptr<transport> client = client_tls.make_transport("localhost");
    {
        manual_clock clock;
        event_loop loop(clock, test_support::test_engine());
        timer tick(loop.timers(), [] {});
        const auto pass = [&] {
            tick.start(std::chrono::nanoseconds(0));  // the pass does not wait
            loop.run_once();
        };
        answers& server = loop.make<answers>(loop, answer);
        ASSERT_TRUE(use_tls(server, server_tls));
        ASSERT_TRUE(server.adopt(sv[0]));
        ASSERT_TRUE(client->start(sv[1], false));
        bool shaken = false;
        for (int i = 0; i < 200 && !(shaken && server.state() == phase::open); ++i) {
            if (!shaken) shaken = client->handshake().status == transport_status::done;
            ASSERT_EQ(client->push().status, transport_status::done);
            pass();
        }
        ASSERT_TRUE(shaken);
        ASSERT_EQ(server.state(), phase::open);

        char buffer[16 * 1024];
        const auto round = [&](long* made) {
            if (made != nullptr) {
                calls = 0;
                counting = true;
            }
            ASSERT_EQ(client->write("GET /\n", 6).bytes, 6u);
            ASSERT_EQ(client->push().status, transport_status::done);
            std::size_t got = 0;
            for (int i = 0; i < 200 && got < answer->size(); ++i) {
                pass();
                transport_result r;
                while ((r = client->read(buffer, sizeof buffer)).bytes > 0) got += r.bytes;
                ASSERT_EQ(r.status, transport_status::want_read);
            }
            if (made != nullptr) {
                counting = false;
                *made += calls;
            }
            ASSERT_EQ(got, answer->size());
        };
        for (int i = 0; i < 3; ++i) round(nullptr);  // the pool, the timer heap and the loop have grown
        for (const std::string& next : sizes) {
            SCOPED_TRACE(next.size());
            answer = &next;
            // Taken after the trace, which allocates; what gtest reports
            // allocates too, so it is looked at once the rounds are over.
            const std::size_t idle = held_outside_the_pool();
            long made = 0;
            long kept[3];
            long blocks[3];
            for (int i = 0; i < 3; ++i) {
                round(&made);
                kept[i] = static_cast<long>(held_outside_the_pool() - idle);
                blocks[i] = pool().blocks_out();
            }
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(blocks[i], 0) << "a queue or the transport kept its block after answer " << i;
                EXPECT_EQ(kept[i], 0) << "bytes the idle connection kept after answer " << i;
            }
            EXPECT_EQ(made, 0);
        }
        server.close_now();
        pass();
    }
    client.reset();
    ::close(sv[1]);
}

}  // namespace
}  // namespace tls_test
