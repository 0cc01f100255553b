// Unix-domain sockets in the host layer: listening on a path and on an
// abstract name, what is found at the path before a bind (removed only if it
// is a socket nobody answers on), the file removed again only while it is
// still ours, client connects and their failures, endpoints and the peer's
// credentials. Every path is in a directory the fixture makes and removes.
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "host_test.h"

namespace host_tests {
namespace {

struct identity {
    dev_t dev;
    ino_t ino;
    mode_t type;
    bool operator==(const identity& o) const { return dev == o.dev && ino == o.ino && type == o.type; }
};

// What is at `path` itself (a link is not followed); nullopt if nothing.
std::optional<identity> at(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return identity{st.st_dev, st.st_ino, st.st_mode & S_IFMT};
}

sockaddr_un unix_address(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    return a;
}

class unix_sockets : public host_test {
public:
    void SetUp() override {
        host_test::SetUp();
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/sdunix-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
        dir = pattern;
    }
    void TearDown() override {
        host_test::TearDown();
        std::error_code ignored;
        if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
    }

    std::string path(const char* name) const { return dir + "/" + name; }
    // Unique to this process: the abstract namespace is the machine's (the
    // network namespace's), not the test's.
    std::string abstract_name(const char* name) const {
        return "@sockdispatch-test-" + std::to_string(::getpid()) + "-" + name;
    }

    // Connections the listener made, each echoing; valid until they end and
    // the loop frees them.
    std::vector<probe*> made;
    std::vector<ended> ends;

    std::unique_ptr<listener> make_listener() {
        return std::make_unique<listener>(loop(), [this]() -> std::unique_ptr<connection> {
            auto p = std::make_unique<probe>(loop());
            p->data = echo;
            p->ends_out = &ends;
            made.push_back(p.get());
            return p;
        });
    }
    std::unique_ptr<listener> listen_on(const std::string& where) {
        auto l = make_listener();
        std::string error;
        EXPECT_TRUE(l->open_unix(where, error)) << error;
        return l;
    }

    // A socket bound to `where` and closed: the file a server that died leaves.
    void leave_stale_socket(const std::string& where) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un a = unix_address(where);
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
        ::close(fd);
    }

    // A client probe connecting to `where`, and the bytes echoed to it.
    probe& client(const std::string& where) {
        probe& c = make();
        c.ends_out = &new_ends();
        EXPECT_TRUE(c.connect_to_unix(where)) << std::strerror(errno);
        return c;
    }
    bool echoes(probe& c, const std::string& text) {
        return c.write(text) && pass_until([&] { return c.received.size() >= text.size(); }, 200) &&
               c.received == text;
    }

    std::string dir;
};

TEST_F(unix_sockets, listens_connects_and_echoes_on_a_path_and_an_abstract_name) {
    for (const std::string& where : {path("echo.sock"), abstract_name("echo")}) {
        SCOPED_TRACE(where);
        made.clear();
        auto l = listen_on(where);
        const bool abstract = where[0] == '@';
        const std::string shown = abstract ? where : "unix:" + where;
        EXPECT_EQ(l->endpoint(), shown);
        EXPECT_EQ(l->port(), -1);
        if (abstract) {
            EXPECT_FALSE(at(where)) << "a file made for an abstract name";
        } else {
            ASSERT_TRUE(at(where));
            EXPECT_EQ(at(where)->type, static_cast<mode_t>(S_IFSOCK));
        }

        probe& c = client(where);
        EXPECT_EQ(c.connects, 1) << "a Unix connect completes at once";
        ASSERT_TRUE(pass_until([&] { return made.size() == 1; }, 200));
        ASSERT_TRUE(echoes(c, "over a unix socket"));

        EXPECT_EQ(c.peer_endpoint(), shown);
        EXPECT_EQ(c.local_endpoint(), "unix:") << "a client's own end is unnamed";
        EXPECT_EQ(made[0]->local_endpoint(), shown);
        EXPECT_EQ(made[0]->peer_endpoint(), "unix:");
        // Both ends are this process.
        for (const connection* end : {static_cast<connection*>(&c), static_cast<connection*>(made[0])}) {
            pid_t pid = 0;
            uid_t uid = 0;
            gid_t gid = 0;
            ASSERT_TRUE(end->peer_credentials(pid, uid, gid));
            EXPECT_EQ(pid, ::getpid());
            EXPECT_EQ(uid, ::getuid());
            EXPECT_EQ(gid, ::getgid());
        }
        c.close_now();
        l->close_connections();
        l.reset();
        EXPECT_FALSE(at(where)) << "the socket file outlived its listener";
        pass();
    }
}

TEST_F(unix_sockets, a_stale_socket_file_is_replaced) {
    const std::string where = path("stale.sock");
    leave_stale_socket(where);
    ASSERT_TRUE(at(where));
    // A bind fails while any file is at the path: this one opening is the old file gone.
    auto l = listen_on(where);
    ASSERT_TRUE(at(where));
    probe& c = client(where);
    ASSERT_TRUE(pass_until([&] { return made.size() == 1; }, 200));
    EXPECT_TRUE(echoes(c, "new server"));
    c.close_now();
}

// A server that answers (with room in its backlog, or with it full) keeps
// its socket: the second listener fails and the first one still accepts.
TEST_F(unix_sockets, a_live_servers_socket_is_never_taken_over) {
    const std::string where = path("live.sock");
    {
        auto first = listen_on(where);
        const std::optional<identity> before = at(where);
        auto second = make_listener();
        std::string error;
        EXPECT_FALSE(second->open_unix(where, error));
        EXPECT_EQ(error, where + ": a server is listening there");
        EXPECT_EQ(at(where), before);
        second.reset();
        EXPECT_EQ(at(where), before) << "a listener that failed removed another's file";
        pass_until([&] { return made.size() == 1; }, 200);  // the probe's connect, accepted
        probe& c = client(where);
        ASSERT_TRUE(pass_until([&] { return made.size() == 2; }, 200));
        EXPECT_TRUE(echoes(c, "still here"));
        c.close_now();
        first->close_connections();
    }

    // A full backlog refuses new connects with EAGAIN: still a live server.
    // Backlog 0 takes one connect; the next finds it full.
    const std::string busy = path("busy.sock");
    const int server = keep(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un a = unix_address(busy);
    ASSERT_EQ(::bind(server, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(server, 0), 0);
    const int queued = keep(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(queued, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    const int over = keep(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ASSERT_NE(::connect(over, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(errno, EAGAIN) << "the backlog is not full";
    const std::optional<identity> before = at(busy);
    auto l = make_listener();
    std::string error;
    EXPECT_FALSE(l->open_unix(busy, error));
    EXPECT_EQ(error, busy + ": a server is listening there");
    EXPECT_EQ(at(busy), before);

    // The client side of a full backlog: nothing to wait for, so it fails at once.
    probe& c = client(busy);
    ASSERT_EQ(c.ends_out->size(), 1u);
    EXPECT_EQ(c.ends_out->front(), (ended{close_reason::connect_failed, EAGAIN}));
}

// Nothing but a socket is ever removed, whatever else is at the path; a
// link is not followed, even to a stale socket.
TEST_F(unix_sockets, what_is_not_a_socket_is_never_removed) {
    struct found {
        const char* name;
        std::function<void(const std::string&)> make;
        const char* kind;
    };
    const std::string target = path("target.sock");
    leave_stale_socket(target);
    const std::optional<identity> target_was = at(target);
    const found cases[] = {
        {"file", [](const std::string& p) { std::ofstream(p) << "precious"; }, "a regular file"},
        {"empty-file", [](const std::string& p) { std::ofstream{p}; }, "a regular file"},
        {"directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }, "a directory"},
        {"link-to-stale-socket",
         [&](const std::string& p) { ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0); },
         "a symbolic link"},
        {"dangling-link",
         [&](const std::string& p) { ASSERT_EQ(::symlink(path("nowhere").c_str(), p.c_str()), 0); },
         "a symbolic link"},
        {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "a FIFO"},
    };
    const std::size_t registered = dispatcher::channels.size();
    for (const found& f : cases) {
        SCOPED_TRACE(f.name);
        const std::string where = path(f.name);
        f.make(where);
        const std::optional<identity> before = at(where);
        ASSERT_TRUE(before);
        auto l = make_listener();
        std::string error;
        EXPECT_FALSE(l->open_unix(where, error));
        EXPECT_EQ(error, where + " exists and is " + f.kind + ", not a socket: left as it is");
        EXPECT_EQ(dispatcher::channels.size(), registered) << "a failed open stays registered";
        l.reset();
        EXPECT_EQ(at(where), before);
    }
    std::ifstream file(path("file"));
    std::string content;
    file >> content;
    EXPECT_EQ(content, "precious");
    EXPECT_EQ(at(target), target_was) << "a link was followed to its target";
}

// sun_path holds 107 bytes of path and its NUL, or an abstract name of 107
// bytes after the leading NUL; one more is an error, never cut short.
TEST_F(unix_sockets, a_name_too_long_for_sun_path_is_refused) {
    constexpr std::size_t most = sizeof(sockaddr_un::sun_path) - 1;
    ASSERT_LT(dir.size() + 2, most) << "the temporary directory's path is too long for this test";
    const std::string fits = dir + "/" + std::string(most - dir.size() - 1, 'x');
    const std::string over = fits + "y";
    const std::string abstract_fits =
        abstract_name("") + std::string(most + 1 - abstract_name("").size(), 'x');
    ASSERT_EQ(fits.size(), most);
    ASSERT_EQ(abstract_fits.size(), most + 1);

    for (const std::string& where : {fits, abstract_fits}) {
        auto l = listen_on(where);
        EXPECT_EQ(l->endpoint(), where[0] == '@' ? where : "unix:" + where);
        probe& c = client(where);
        ASSERT_TRUE(pass_until([&] { return !made.empty(); }, 200));
        EXPECT_TRUE(echoes(c, "long"));
        c.close_now();
        l->close_connections();
        made.clear();
    }

    struct refusal {
        std::string where;
        std::string says;
        int error;
    };
    const refusal refusals[] = {
        {over,
         "socket path too long (" + std::to_string(most + 1) + " bytes, at most " + std::to_string(most) +
             "): " + over,
         ENAMETOOLONG},
        {abstract_fits + "y", "socket path too long", ENAMETOOLONG},
        {"", "an empty socket path", EINVAL},
        {"@", "an empty abstract socket name", EINVAL},
        {std::string("a\0b", 3), "a NUL byte in the socket path", EINVAL},
    };
    pass();  // the connections above swept
    const std::size_t registered = dispatcher::channels.size();
    for (const refusal& r : refusals) {
        SCOPED_TRACE(r.where);
        auto l = make_listener();
        std::string error;
        EXPECT_FALSE(l->open_unix(r.where, error));
        EXPECT_EQ(error.compare(0, r.says.size(), r.says), 0) << error;
        EXPECT_EQ(dispatcher::channels.size(), registered);
        probe& c = make();
        errno = 0;
        EXPECT_FALSE(c.connect_to_unix(r.where));
        EXPECT_EQ(errno, r.error);
        EXPECT_EQ(c.state(), phase::unstarted);
        c.abandon();
    }
    EXPECT_FALSE(at(over));
    EXPECT_FALSE(at(fits)) << "a path cut short was bound";
}

// The listener removes its socket file when it stops or goes, but only the
// file it bound: one put in its place meanwhile is another's.
TEST_F(unix_sockets, the_socket_file_is_removed_only_while_it_is_ours) {
    struct ending {
        const char* name;
        std::function<void(const std::string&)> replace;  // null: left as it is
        bool by_stop;
    };
    const ending cases[] = {
        {"destroyed", nullptr, false},
        {"stopped", nullptr, true},
        {"replaced-by-file-destroyed",
         [](const std::string& p) {
             ASSERT_EQ(::unlink(p.c_str()), 0);
             std::ofstream(p) << "x";
         },
         false},
        {"replaced-by-socket-stopped",
         [this](const std::string& p) {
             ASSERT_EQ(::unlink(p.c_str()), 0);
             leave_stale_socket(p);
         },
         true},
    };
    for (const ending& e : cases) {
        SCOPED_TRACE(e.name);
        const std::string where = path(e.name);
        auto l = listen_on(where);
        if (e.replace) e.replace(where);
        const std::optional<identity> now = at(where);
        ASSERT_TRUE(now);
        if (e.by_stop) {
            l->stop_listening();
            if (!e.replace) {
                EXPECT_FALSE(at(where)) << "stop_listening left the socket file";
            }
            pass();
        }
        l.reset();
        if (e.replace) {
            EXPECT_EQ(at(where), now) << "another's file was removed";
        } else {
            EXPECT_FALSE(at(where)) << "the socket file was left behind";
        }
    }
}

// Stopped, then opened again on a path or a name, with or without a pass in
// between: the old socket's closed flag must not keep the new one from
// accepting, nor let the sweep take its entry.
TEST_F(unix_sockets, a_listener_stopped_and_opened_again_accepts) {
    const struct {
        const char* name;
        std::string where;
        bool pass_between;
    } cases[] = {
        {"path", path("again.sock"), false},
        {"path, a pass between", path("again-pass.sock"), true},
        {"abstract", abstract_name("again"), false},
        {"abstract, a pass between", abstract_name("again-pass"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        made.clear();
        auto l = listen_on(c.where);
        l->stop_listening();
        if (c.pass_between) pass();
        std::string error;
        ASSERT_TRUE(l->open_unix(c.where, error)) << error;
        EXPECT_EQ(l->sockets(), 1u);
        probe& peer = client(c.where);
        ASSERT_TRUE(pass_until([&] { return made.size() == 1; }, 200)) << "the new socket never accepted";
        EXPECT_TRUE(echoes(peer, "again"));
        EXPECT_TRUE(registered(*l));
        peer.close_now();
        l->close_connections();
        l.reset();
        if (c.where[0] != '@') {
            EXPECT_FALSE(at(c.where)) << "the new socket file was left behind";
        }
        pass();
    }
}

TEST_F(unix_sockets, connect_failures_come_as_on_closed) {
    leave_stale_socket(path("stale.sock"));
    // A server that accepts nothing, its backlog filled by raw clients.
    const std::string full = path("full.sock");
    const int server = keep(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un at_full = unix_address(full);
    ASSERT_EQ(::bind(server, reinterpret_cast<const sockaddr*>(&at_full), sizeof at_full), 0);
    ASSERT_EQ(::listen(server, 0), 0);
    bool filled = false;
    for (int i = 0; i < 8 && !filled; ++i) {
        const int raw = keep(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        const int r = ::connect(raw, reinterpret_cast<const sockaddr*>(&at_full), sizeof at_full);
        filled = r != 0 && errno == EAGAIN;
    }
    ASSERT_TRUE(filled) << "the backlog never filled";
    struct attempt {
        std::string where;
        ended outcome;
    };
    const attempt attempts[] = {
        {path("missing.sock"), {close_reason::connect_failed, ENOENT}},
        {path("stale.sock"), {close_reason::refused, ECONNREFUSED}},
        {abstract_name("nobody"), {close_reason::refused, ECONNREFUSED}},
        {full, {close_reason::connect_failed, EAGAIN}},
    };
    for (const attempt& a : attempts) {
        SCOPED_TRACE(a.where);
        probe& c = client(a.where);
        ASSERT_EQ(c.ends_out->size(), 1u);
        EXPECT_EQ(c.ends_out->front(), a.outcome);
        EXPECT_EQ(c.connects, 0);
        pass();
    }
}

// Credentials are a Unix socket's alone; the endpoints of a socketpair are
// unnamed.
TEST_F(unix_sockets, peer_credentials_only_for_a_unix_socket) {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    const auto [ours, theirs] = unix_pair();
    (void)theirs;
    probe& pair_end = adopt(ours);
    ASSERT_TRUE(pair_end.peer_credentials(pid, uid, gid));
    EXPECT_EQ(pid, ::getpid());
    EXPECT_EQ(uid, ::getuid());
    EXPECT_EQ(gid, ::getgid());
    EXPECT_EQ(pair_end.peer_endpoint(), "unix:");
    EXPECT_EQ(pair_end.local_endpoint(), "unix:");

    probe& tcp_end = adopt(tcp_pair().first);
    EXPECT_FALSE(tcp_end.peer_credentials(pid, uid, gid));
    probe& unstarted = make();
    EXPECT_FALSE(unstarted.peer_credentials(pid, uid, gid));
    pair_end.close_now();
    EXPECT_FALSE(pair_end.peer_credentials(pid, uid, gid)) << "after the end";
    tcp_end.close_now();
    unstarted.abandon();
    pass();
}

}  // namespace
}  // namespace host_tests
